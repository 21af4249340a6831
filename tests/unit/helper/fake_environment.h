#pragma once
// An in-memory Environment for the service's unit tests: variables, the profile folder,
// and files keyed by their full path (folders are plain entries too).
#include <map>
#include <optional>
#include <set>
#include <string>

#include "helper/buildconfig/environment.h"

namespace helper_test {

class FakeEnvironment : public buildconfig::Environment {
 public:
  std::map<std::string, std::string> vars;
  std::string profile;
  std::map<std::string, std::string> files;
  std::set<std::string> folders;

  std::string Get(const std::string& name) const override {
    auto it = vars.find(name);
    return it == vars.end() ? "" : it->second;
  }
  void Set(const std::string& name, const std::string& value) override { vars[name] = value; }
  std::string UserProfileDir() const override { return profile; }
  std::optional<std::string> ReadFile(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  bool Exists(const std::string& path) const override { return files.count(path) || folders.count(path); }
};

// Installs a fake as the accessors' environment for the lifetime of the guard.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(buildconfig::Environment& env) { buildconfig::SetEnvironmentForTesting(&env); }
  ~ScopedEnvironment() { buildconfig::SetEnvironmentForTesting(nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
};

}  // namespace helper_test

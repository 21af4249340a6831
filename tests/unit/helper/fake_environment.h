#pragma once
// An in-memory Environment for the service's unit tests: variables, the profile folder,
// and files keyed by their full path (folders, owners and other kinds of entry too).
#include <map>
#include <optional>
#include <set>
#include <string>

#include "helper/runtime_files/environment.h"

namespace vexa::helper::testing {

class FakeEnvironment : public runtime_files::Environment {
 public:
  std::map<std::string, std::string> vars;
  std::string profile;
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
  std::map<std::string, runtime_files::FileKind> others;  // links, pipes, devices...
  std::map<std::string, std::string> owners;              // owner of a file; "1000" when unset
  mutable std::map<std::string, int> opened;              // opens per path

  std::string Get(const std::string& name) const override {
    auto it = vars.find(name);
    return it == vars.end() ? "" : it->second;
  }
  void Set(const std::string& name, const std::string& value) override { vars[name] = value; }
  std::string UserProfileDir() const override { return profile; }
  runtime_files::DataFile OpenDataFile(const std::string& path, size_t max_content) const override {
    ++opened[path];
    runtime_files::DataFile file;
    if (auto other = others.find(path); other != others.end()) {
      file.kind = other->second;
    } else if (folders.count(path)) {
      file.kind = runtime_files::FileKind::kDirectory;
    } else if (auto it = files.find(path); it != files.end()) {
      file.kind = runtime_files::FileKind::kRegular;
      if (max_content == 0) return file;
      auto owner = owners.find(path);
      file.owner = owner == owners.end() ? "1000" : owner->second;
      if (it->second.size() > max_content)
        file.too_large = true;
      else
        file.content = it->second;
    }
    return file;
  }
};

// Installs a fake as the accessors' environment for the lifetime of the guard.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(runtime_files::Environment& env) { runtime_files::SetEnvironmentForTesting(&env); }
  ~ScopedEnvironment() { runtime_files::SetEnvironmentForTesting(nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
};

}  // namespace vexa::helper::testing

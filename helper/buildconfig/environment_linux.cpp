// The environment of a Linux process (the native build, used by tests and tools).
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "helper/buildconfig/environment.h"

namespace buildconfig {
namespace {

class PosixEnvironment final : public Environment {
 public:
  std::string Get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    // An unset variable and one set to an empty value both come back as an empty string.
    return value ? value : "";
  }
  void Set(const std::string& name, const std::string& value) override {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::string UserProfileDir() const override { return Get("HOME"); }
  std::optional<std::string> ReadFile(const std::string& path) const override {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives nothing rather than an empty content.
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    // A stream error during the copy also gives nothing, so partial content is never returned.
    if (in.bad()) return std::nullopt;
    return content.str();
  }
  bool Exists(const std::string& path) const override {
    struct stat st;
    // stat follows symbolic links and succeeds for folders as well as files.
    return ::stat(path.c_str(), &st) == 0;
  }
};

}  // namespace

Environment& SystemEnvironment() {
  static PosixEnvironment env;
  return env;
}

}  // namespace buildconfig

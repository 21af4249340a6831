// The environment of a Windows process: variables through the wide API (so non-ASCII
// folder names survive), files through GetFileAttributesW and CreateFileW.
#include <windows.h>

#include <optional>
#include <string>

#include "common/utf.h"
#include "helper/buildconfig/environment.h"
#include "helper/platform/unique_handle.h"

namespace buildconfig {
namespace {

namespace platform = helper::platform;

class WindowsEnvironment final : public Environment {
 public:
  std::string Get(const std::string& name) const override {
    auto wname = vexa::Utf8ToWide(name);
    if (!wname) return {};
    std::wstring value(256, L'\0');
    // GetEnvironmentVariableW returns the size needed, terminator included, when the buffer is too
    // small, and the length copied otherwise. For a 300-character value, the first call returns
    // 301, the buffer grows to 301, and the second call returns 300, which ends the loop.
    for (;;) {
      DWORD n = GetEnvironmentVariableW(wname->c_str(), value.data(), static_cast<DWORD>(value.size()));
      // Zero means unset, an empty value, or an error; all give an empty string.
      if (n == 0) return {};
      if (n < value.size()) {
        value.resize(n);
        break;
      }
      value.resize(n);
    }
    // A value that does not convert to UTF-8 also comes back empty.
    return vexa::WideToUtf8(value).value_or(std::string());
  }

  void Set(const std::string& name, const std::string& value) override {
    auto wname = vexa::Utf8ToWide(name);
    auto wvalue = vexa::Utf8ToWide(value);
    // If either text does not convert, nothing is set and no error is reported.
    if (wname && wvalue) SetEnvironmentVariableW(wname->c_str(), wvalue->c_str());
  }

  std::string UserProfileDir() const override {
    // The same source the system uses for the current user's home folder.
    return Get("USERPROFILE");
  }

  std::optional<std::string> ReadFile(const std::string& path) const override {
    auto wpath = vexa::Utf8ToWide(path);
    if (!wpath) return std::nullopt;
    // The wide share modes let other processes keep writing, renaming or deleting the file while
    // it is read.
    platform::UniqueHandle file(CreateFileW(wpath->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
      DWORD read = 0;
      if (!::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) return std::nullopt;
      if (read == 0) break;
      content.append(buffer, read);
      // Past 1 MiB the read stops and gives nothing.
      if (content.size() > (1u << 20)) return std::nullopt;  // not a port file
    }
    return content;
  }

  bool Exists(const std::string& path) const override {
    auto wpath = vexa::Utf8ToWide(path);
    // A path that does not convert counts as absent.
    return wpath && GetFileAttributesW(wpath->c_str()) != INVALID_FILE_ATTRIBUTES;
  }
};

}  // namespace

Environment& SystemEnvironment() {
  static WindowsEnvironment env;
  return env;
}

}  // namespace buildconfig

#pragma once
// A folder of its own under the temporary folder (named with a tag and this process's
// id), removed with everything in it when the object goes.
#include <windows.h>

#include <filesystem>
#include <string>

namespace vexa::helper::testing {

class TempFolder {
 public:
  explicit TempFolder(const std::wstring& tag) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = std::wstring(temp) + tag + L"-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace vexa::helper::testing

// The environment of a Windows process: variables through the wide API (so non-ASCII
// folder names survive); data-directory files opened once each through CreateFileW.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>

#include "common/utf.h"
#include "common/win/unique_handle.h"
#include "helper/runtime_files/environment.h"

namespace vexa::helper::runtime_files {
namespace {

class WindowsEnvironment final : public Environment {
 public:
  std::string Get(const std::string& name) const override {
    auto wname = vexa::Utf8ToWide(name);
    if (!wname) return {};
    std::wstring value(256, L'\0');
    for (;;) {
      DWORD n = GetEnvironmentVariableW(wname->c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) return {};
      if (n < value.size()) {
        value.resize(n);
        break;
      }
      value.resize(n);
    }
    return vexa::WideToUtf8(value).value_or(std::string());
  }

  void Set(const std::string& name, const std::string& value) override {
    auto wname = vexa::Utf8ToWide(name);
    auto wvalue = vexa::Utf8ToWide(value);
    if (wname && wvalue) SetEnvironmentVariableW(wname->c_str(), wvalue->c_str());
  }

  std::string UserProfileDir() const override {
    // The same source the system uses for the current user's home folder.
    return Get("USERPROFILE");
  }

  DataFile OpenDataFile(const std::string& path, size_t max_content) const override;
};

FileKind KindOfOpenError(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FileKind::kMissing : FileKind::kUnreadable;
}

FileKind KindOfFileType(DWORD type) {
  switch (type) {
    case FILE_TYPE_DISK:
      return FileKind::kRegular;  // refined below: folder or link
    case FILE_TYPE_PIPE:
      return FileKind::kPipe;
    case FILE_TYPE_CHAR:
      return FileKind::kDevice;
    default:
      return FileKind::kOther;
  }
}

// The owner's SID as text ("S-1-5-21-..."), read from the open handle.
std::optional<std::string> OwnerOf(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::string> text;
  wchar_t* sid = nullptr;
  if (owner && ConvertSidToStringSidW(owner, &sid)) {
    text = vexa::WideToUtf8(sid);
    LocalFree(sid);
  }
  LocalFree(descriptor);
  return text;
}

}  // namespace

DataFile WindowsEnvironment::OpenDataFile(const std::string& path, size_t max_content) const {
  DataFile file;
  auto wpath = vexa::Utf8ToWide(path);
  if (!wpath) {
    file.kind = FileKind::kUnreadable;
    return file;
  }
  // OPEN_REPARSE_POINT: a link at the end is opened itself, not followed. BACKUP_SEMANTICS:
  // a folder opens too (it counts as a flag). SQOS anonymous: should the path still lead to
  // a pipe, its server cannot act as this service's account.
  vexa::win::UniqueHandle handle(CreateFileW(
      wpath->c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
  if (!handle) {
    file.kind = KindOfOpenError(GetLastError());
    return file;
  }
  file.kind = KindOfFileType(GetFileType(handle.get()));
  if (file.kind != FileKind::kRegular) return file;

  FILE_ATTRIBUTE_TAG_INFO tag{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
      !GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard, sizeof standard)) {
    file.kind = FileKind::kUnreadable;
    return file;
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    file.kind = FileKind::kLink;
    return file;
  }
  if (standard.Directory) {
    file.kind = FileKind::kDirectory;
    return file;
  }
  if (max_content == 0) return file;
  file.owner = OwnerOf(handle.get());
  if (standard.EndOfFile.QuadPart < 0 || static_cast<unsigned long long>(standard.EndOfFile.QuadPart) > max_content) {
    file.too_large = true;
    return file;
  }
  std::string content;
  char buffer[512];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(handle.get(), buffer, sizeof buffer, &read, nullptr)) {
      file.kind = FileKind::kUnreadable;
      return file;
    }
    if (read == 0) break;
    content.append(buffer, read);
    if (content.size() > max_content) {  // grew while being read
      file.too_large = true;
      return file;
    }
  }
  file.content = std::move(content);
  return file;
}

Environment& SystemEnvironment() {
  static WindowsEnvironment env;
  return env;
}

}  // namespace vexa::helper::runtime_files

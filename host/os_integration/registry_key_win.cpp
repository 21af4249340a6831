/*
 * Wraps registry calls on one owned handle: Open and Create close any key already held before
 * replacing it, and reads fill their out-parameters only on success.
 */
#include "host/os_integration/registry_key_win.h"

#include <vector>

namespace vexa::osint {

LONG RegKey::Open(HKEY root, const wchar_t* subkey, REGSAM access) {
  Close();
  return RegOpenKeyExW(root, subkey, 0, access, &key_);
}

LONG RegKey::Create(HKEY root, const wchar_t* subkey, REGSAM access) {
  Close();
  return RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_,
                         nullptr);
}

LONG RegKey::ReadDword(const wchar_t* name, DWORD* value) const {
  DWORD data = 0;
  DWORD size = sizeof(data);
  const LONG status =
      RegQueryValueExW(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size);
  if (status == ERROR_SUCCESS) *value = data;
  return status;
}

LONG RegKey::ReadText(const wchar_t* name, size_t buffer_bytes, std::wstring* value) const {
  // One spare unit keeps the text terminated even when the stored data is not.
  std::vector<wchar_t> buffer(buffer_bytes / sizeof(wchar_t) + 1, L'\0');
  // The size passed is buffer_bytes, not the buffer's size, so the spare unit is never written;
  // for example 1024 bytes gives 513 units with 512 writable.
  DWORD size = static_cast<DWORD>(buffer_bytes);
  const LONG status =
      RegQueryValueExW(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &size);
  // assign stops at the first NUL, so an embedded NUL cuts the text short.
  if (status == ERROR_SUCCESS) value->assign(buffer.data());
  return status;
}

LONG RegKey::WriteDword(const wchar_t* name, DWORD value) const {
  return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

LONG RegKey::WriteText(const wchar_t* name, std::wstring_view value) const {
  // Copied into a std::wstring so that c_str supplies the terminating NUL a view may lack.
  const std::wstring terminated(value);
  return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(terminated.c_str()),
                        static_cast<DWORD>((terminated.size() + 1) * sizeof(wchar_t)));
}

LONG RegKey::DeleteValue(const wchar_t* name) const { return RegDeleteValueW(key_, name); }

void RegKey::Close() {
  if (key_ != nullptr) {
    // Saved and restored so that closing does not change the last error a caller may still read.
    const DWORD saved = GetLastError();
    RegCloseKey(key_);
    SetLastError(saved);
    key_ = nullptr;
  }
}

}  // namespace vexa::osint

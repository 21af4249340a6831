/*
 * Wraps the Win32 registry functions for RegKey. The three opening calls take a new key into key_
 * only after success, so a failed open keeps whatever key was held before. The readers size their
 * buffers differently: ReadDword and ReadText use a fixed buffer, ReadValue asks for the exact
 * size and retries when the value grows, and ReadStored builds on ReadValue. WriteStored is the
 * counterpart that writes such a value back or removes it.
 */
#include "common/win/reg_key.h"

#include <algorithm>

namespace vexa::win {

LONG RegKey::Open(HKEY root, const wchar_t* subkey, REGSAM access) {
  HKEY opened = nullptr;
  const LONG status = RegOpenKeyExW(root, subkey != nullptr && *subkey != L'\0' ? subkey : nullptr, 0, access, &opened);
  if (status == ERROR_SUCCESS) key_.reset(opened);
  return status;
}

LONG RegKey::Create(HKEY root, const wchar_t* subkey, REGSAM access, SECURITY_ATTRIBUTES* security) {
  HKEY opened = nullptr;
  const LONG status =
      RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, security, &opened, nullptr);
  if (status == ERROR_SUCCESS) key_.reset(opened);
  return status;
}

LONG RegKey::OpenCurrentUser(REGSAM access) {
  HKEY opened = nullptr;
  const LONG status = RegOpenCurrentUser(access, &opened);
  if (status == ERROR_SUCCESS) key_.reset(opened);
  return status;
}

LONG RegKey::ReadDword(const wchar_t* name, DWORD* value) const {
  DWORD data = 0;
  DWORD size = sizeof(data);
  // A value larger than 4 bytes fails with ERROR_MORE_DATA and leaves *value unchanged; a shorter
  // one fills the first bytes of the zeroed DWORD and the rest stay 0.
  const LONG status = RegQueryValueExW(get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size);
  if (status == ERROR_SUCCESS) *value = data;
  return status;
}

LONG RegKey::ReadText(const wchar_t* name, size_t buffer_bytes, std::wstring* value) const {
  // One spare unit keeps the text terminated even when the stored data is not.
  std::vector<wchar_t> buffer(buffer_bytes / sizeof(wchar_t) + 1, L'\0');
  // The size passed keeps the spare unit out of the registry's reach: buffer_bytes = 6 gives four
  // units, of which at most three are written.
  DWORD size = static_cast<DWORD>(buffer_bytes);
  const LONG status = RegQueryValueExW(get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &size);
  // assign stops at the first NUL, which the untouched spare unit guarantees is there.
  if (status == ERROR_SUCCESS) value->assign(buffer.data());
  return status;
}

LONG RegKey::ReadValue(const wchar_t* name, DWORD* type, std::vector<BYTE>* data) const {
  // Read into a buffer of the value's exact size: given more room, the registry may add a
  // terminator to a text stored without one, and the bytes would no longer be the value's.
  DWORD exact = 0;
  // With a null buffer the call reports only the size; an absent value ends here with
  // ERROR_FILE_NOT_FOUND.
  if (const LONG status = RegQueryValueExW(get(), name, nullptr, nullptr, nullptr, &exact); status != ERROR_SUCCESS) {
    return status;
  }
  std::vector<BYTE> bytes(exact);
  for (;;) {
    DWORD kind = REG_NONE;
    DWORD size = static_cast<DWORD>(bytes.size());
    const LONG status = RegQueryValueExW(get(), name, nullptr, &kind, bytes.data(), &size);
    if (status == ERROR_MORE_DATA) {  // the value grew, or the first guess was short
      // The new size is the larger of the size the registry reports and twice the buffer, so a
      // zero-byte first guess still grows.
      bytes.resize(std::max<size_t>(size, bytes.size() * 2));
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    // size is the byte count actually written, which can be smaller than the buffer after a retry
    // enlarged it.
    bytes.resize(size);
    *type = kind;
    *data = std::move(bytes);
    return status;
  }
}

std::optional<StoredValue> RegKey::ReadStored(const wchar_t* name) const {
  StoredValue value;
  if (ReadValue(name, &value.type, &value.bytes) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

LONG RegKey::WriteStored(const wchar_t* name, const std::optional<StoredValue>& value) const {
  if (!value) {
    const LONG status = RegDeleteValueW(get(), name);
    // Writing nullopt for a value that is already gone therefore succeeds.
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
  }
  return RegSetValueExW(get(), name, 0, value->type, value->bytes.data(), static_cast<DWORD>(value->bytes.size()));
}

LONG RegKey::WriteDword(const wchar_t* name, DWORD value) const {
  return RegSetValueExW(get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LONG RegKey::WriteText(const wchar_t* name, std::wstring_view value, DWORD type) const {
  // The copy supplies the terminating NUL that a wstring_view need not have, and the byte count
  // includes it: L"ab" is written as 6 bytes.
  const std::wstring terminated(value);
  return RegSetValueExW(get(), name, 0, type, reinterpret_cast<const BYTE*>(terminated.c_str()),
                        static_cast<DWORD>((terminated.size() + 1) * sizeof(wchar_t)));
}

LONG RegKey::DeleteValue(const wchar_t* name) const { return RegDeleteValueW(get(), name); }

LONG RegKey::DeleteSubkey(const wchar_t* subkey) const { return RegDeleteKeyW(get(), subkey); }

LONG RegKey::SubkeyNames(std::vector<std::wstring>* names) const {
  // Key names are at most 255 characters; the buffer still grows should a longer one
  // ever be reported, so no name is cut or skipped.
  std::vector<std::wstring> found;
  std::wstring name(256, L'\0');
  for (DWORD index = 0;;) {
    // length goes in as the room in the buffer and comes back as the name's length without its
    // NUL.
    DWORD length = static_cast<DWORD>(name.size());
    const LONG status = RegEnumKeyExW(get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    // index is not advanced, so the same subkey is asked for again with twice the room.
    if (status == ERROR_MORE_DATA) {
      name.resize(name.size() * 2);
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    found.emplace_back(name.data(), length);
    ++index;
  }
  *names = std::move(found);
  return ERROR_SUCCESS;
}

}  // namespace vexa::win

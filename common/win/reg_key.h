#pragma once
// An open registry key, owned: closed when it goes (keeping the last error). Every call
// returns the Win32 code of the registry function it wraps and leaves its out-parameters
// untouched unless that code is ERROR_SUCCESS. Not thread-safe; one owner at a time.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/win/unique_handle.h"

namespace vexa::win {

// One value exactly as stored: its type and its bytes.
struct StoredValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
  bool operator==(const StoredValue&) const = default;
};

class RegKey {
 public:
  RegKey() = default;
  RegKey(RegKey&&) noexcept = default;
  RegKey& operator=(RegKey&&) noexcept = default;

  // RegOpenKeyExW of an existing key; a null or empty `subkey` opens `root` itself again.
  [[nodiscard]] LONG Open(HKEY root, const wchar_t* subkey, REGSAM access);
  // RegCreateKeyExW, REG_OPTION_NON_VOLATILE: opens the key or creates it (a new key
  // gets `security`, or the inherited one when it is null).
  [[nodiscard]] LONG Create(HKEY root, const wchar_t* subkey, REGSAM access, SECURITY_ATTRIBUTES* security = nullptr);
  // RegOpenCurrentUser: the hive of the user the calling thread impersonates (the
  // process's HKEY_CURRENT_USER is cached and keeps naming the process's own user).
  [[nodiscard]] LONG OpenCurrentUser(REGSAM access);

  // A value of up to 4 bytes of any type, as RegQueryValueExW delivers it into a zeroed
  // 4-byte buffer.
  [[nodiscard]] LONG ReadDword(const wchar_t* name, DWORD* value) const;
  // A value of any type read into a zeroed buffer of `buffer_bytes`; the text ends at
  // the first NUL. ERROR_MORE_DATA when the value does not fit.
  [[nodiscard]] LONG ReadText(const wchar_t* name, size_t buffer_bytes, std::wstring* value) const;
  // The whole value with its type, however large.
  [[nodiscard]] LONG ReadValue(const wchar_t* name, DWORD* type, std::vector<BYTE>* data) const;

  // The value with its type and bytes; nullopt when it is absent or cannot be read.
  std::optional<StoredValue> ReadStored(const wchar_t* name) const;

  [[nodiscard]] LONG WriteDword(const wchar_t* name, DWORD value) const;
  // Writes `value` back byte for byte, or deletes the value for nullopt (a value that
  // is already absent counts as deleted).
  [[nodiscard]] LONG WriteStored(const wchar_t* name, const std::optional<StoredValue>& value) const;
  // REG_SZ (or REG_EXPAND_SZ) with the terminating NUL (2 x length + 2 bytes).
  [[nodiscard]] LONG WriteText(const wchar_t* name, std::wstring_view value, DWORD type = REG_SZ) const;
  [[nodiscard]] LONG DeleteValue(const wchar_t* name) const;
  // RegDeleteKeyW of a subkey that has no subkeys of its own.
  [[nodiscard]] LONG DeleteSubkey(const wchar_t* subkey) const;

  // The names of the direct subkeys, in the order the registry lists them.
  [[nodiscard]] LONG SubkeyNames(std::vector<std::wstring>* names) const;

  bool valid() const { return static_cast<bool>(key_); }
  HKEY get() const { return key_.get(); }
  void Close() { key_.reset(); }

 private:
  UniqueOwner<NullIsInvalidTraits<HKEY, &RegCloseKey>> key_;
};

}  // namespace vexa::win

#pragma once
// A move-only owner of an open registry key. Reads leave their out-parameters untouched
// on failure; every call returns the Win32 code of the registry function it wraps.
#include <windows.h>

#include <string>
#include <string_view>

namespace vexa::osint {

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Close(); }
  RegKey(RegKey&& other) noexcept : key_(other.Release()) {}
  RegKey& operator=(RegKey&& other) noexcept {
    if (this != &other) {
      Close();
      key_ = other.Release();
    }
    return *this;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  // RegOpenKeyExW of an existing key.
  [[nodiscard]] LONG Open(HKEY root, const wchar_t* subkey, REGSAM access);
  // RegCreateKeyExW, REG_OPTION_NON_VOLATILE: opens the key or creates it.
  [[nodiscard]] LONG Create(HKEY root, const wchar_t* subkey, REGSAM access);

  // A 4-byte value of any type, as RegQueryValueExW delivers it.
  [[nodiscard]] LONG ReadDword(const wchar_t* name, DWORD* value) const;
  // A text value read into a zeroed buffer of `buffer_bytes`; the text ends at the
  // first NUL. ERROR_MORE_DATA when the value does not fit.
  [[nodiscard]] LONG ReadText(const wchar_t* name, size_t buffer_bytes, std::wstring* value) const;

  [[nodiscard]] LONG WriteDword(const wchar_t* name, DWORD value) const;
  // REG_SZ with the terminating NUL (2 x length + 2 bytes).
  [[nodiscard]] LONG WriteText(const wchar_t* name, std::wstring_view value) const;
  [[nodiscard]] LONG DeleteValue(const wchar_t* name) const;

  bool valid() const { return key_ != nullptr; }
  HKEY get() const { return key_; }
  void Close();

 private:
  HKEY Release() {
    HKEY key = key_;
    key_ = nullptr;
    return key;
  }
  HKEY key_ = nullptr;
};

}  // namespace vexa::osint

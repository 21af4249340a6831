/*
 * Reads both proxy values with the whole-value reader and keeps each one only when its type and
 * size match, so a value of any other shape leaves its field at the default.
 */
#include "common/win/internet_settings.h"

#include <cstring>
#include <vector>

namespace vexa::win {

InternetProxyValues ReadInternetProxyValues(const RegKey& key, size_t max_server_bytes) {
  InternetProxyValues values;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  if (key.ReadValue(kProxyEnableValue, &type, &data) == ERROR_SUCCESS) {
    if (type == REG_DWORD && data.size() >= sizeof(DWORD)) {
      DWORD v = 0;
      std::memcpy(&v, data.data(), sizeof v);
      values.enable = v;
    } else if (type == REG_QWORD && data.size() >= sizeof(ULONGLONG)) {
      ULONGLONG v = 0;
      std::memcpy(&v, data.data(), sizeof v);
      // A REG_QWORD of 0x100000000 reads as 1 instead of truncating to 0, so any nonzero value
      // still counts as enabled.
      values.enable = v > 0xFFFFFFFFull ? 1u : static_cast<uint32_t>(v);
    }
  }
  if (key.ReadValue(kProxyServerValue, &type, &data) == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) &&
      data.size() <= max_server_bytes) {
    // Odd trailing bytes are dropped and the text stops at the first NUL, so data stored without a
    // terminator still gives a whole string.
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
    text.resize(wcsnlen(text.c_str(), text.size()));
    values.server = std::move(text);
  }
  return values;
}

}  // namespace vexa::win

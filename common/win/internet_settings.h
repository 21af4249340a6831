#pragma once
// The WinINet proxy values of one user hive, read and written the same way by the host
// (the signed-in user's own hive) and by the service (every profile's hive).
//
//   "Software\Microsoft\Windows\CurrentVersion\Internet Settings"
//     "ProxyEnable"   REG_DWORD 0 or 1
//     "ProxyServer"   REG_SZ    host ":" port (or protocol=address entries)
//     "ProxyOverride" REG_SZ    the bypass list (written by the service only)
//     "AutoConfigURL" REG_SZ    the user's proxy script (PAC); set aside while the
//                               product's proxy is on, because WinINet prefers it
//
// Reading is strict about value types: "ProxyEnable" counts only as REG_DWORD or
// REG_QWORD and "ProxyServer" only as REG_SZ or REG_EXPAND_SZ; a value of any other type
// reads as missing. WinINet itself ignores values of other types, so reading them (the
// bytes of a REG_BINARY as a flag, a REG_MULTI_SZ as a server) would back up, compare or
// restore a setting that was never in force. Both programs used to differ here; this is
// the one place that decides.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "common/win/reg_key.h"

namespace vexa::win {

inline constexpr wchar_t kInternetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr wchar_t kProxyEnableValue[] = L"ProxyEnable";
inline constexpr wchar_t kProxyServerValue[] = L"ProxyServer";
inline constexpr wchar_t kProxyOverrideValue[] = L"ProxyOverride";
inline constexpr wchar_t kAutoConfigUrlValue[] = L"AutoConfigURL";

struct InternetProxyValues {
  // "ProxyEnable": 0 when missing or of another type; a REG_QWORD above 32 bits reads 1.
  uint32_t enable = 0;
  // "ProxyServer" up to its first NUL: empty when missing, of another type, or larger
  // than the reader's limit.
  std::wstring server;
};

// Reads both values from an open key (KEY_QUERY_VALUE). `max_server_bytes` is the
// largest "ProxyServer" value (in bytes, terminator included) that is read at all.
InternetProxyValues ReadInternetProxyValues(const RegKey& key,
                                            size_t max_server_bytes = std::numeric_limits<size_t>::max());

}  // namespace vexa::win

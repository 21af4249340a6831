#pragma once
// Where the service keeps each profile's own proxy values aside while the product's proxy
// is in force, so that it can put them back byte for byte when it switches the product's
// proxy off, stops or is uninstalled, also after a crash of the service. The host reads
// its own user's entry: when the service has already pointed the user's settings at the
// core, that entry, not the current value, holds what the user had.
//
//   HKEY_LOCAL_MACHINE "Software\vexaapp\ProfileProxyBackup\<profile>"
//     <profile>        the HKEY_USERS subkey name of the profile ("S-1-5-21-...", ".DEFAULT");
//                      the service's own hive is kept under its account's SID
//     "ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"
//                      the profile's own values, type and bytes as they were; a value the
//                      profile did not have is absent here too
//     "WrittenServer"  REG_SZ, the "ProxyServer" text the service wrote in their place
//
// Only SYSTEM and administrators can write there (the machine's software hive); a
// profile's entry can be read by the administrators and that profile's user only.
#include <windows.h>

namespace vexa::win {

inline constexpr wchar_t kProfileProxyBackupKey[] = L"Software\\vexaapp\\ProfileProxyBackup";
inline constexpr wchar_t kWrittenServerValue[] = L"WrittenServer";

}  // namespace vexa::win

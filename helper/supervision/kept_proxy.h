#pragma once
// Each profile's own proxy values, which the service keeps aside before it first points
// the profile at the core (common/win/profile_proxy_backup.h says where), and what the
// switch-off does with them. Plain decisions over plain data, no OS calls.
//
// Kept are the four values the product's proxy replaces or sets aside: "ProxyEnable",
// "ProxyServer", "ProxyOverride" and "AutoConfigURL" (a proxy script would otherwise win
// over the product's proxy). Each is kept exactly as stored, type and bytes, or as absent,
// so that putting it back restores the profile byte for byte.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/supervision/proxy_match.h"

namespace vexa::helper::supervision {

// The registry's value types that the values are read as.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegQword = 11;

// One registry value as stored.
struct RawValue {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const RawValue&) const = default;
};

// The four values of one profile; nullopt where the profile has no such value.
struct ProfileProxyValues {
  std::optional<RawValue> proxy_enable;
  std::optional<RawValue> proxy_server;
  std::optional<RawValue> proxy_override;
  std::optional<RawValue> auto_config_url;
  bool operator==(const ProfileProxyValues&) const = default;
};

// What the service keeps of one profile: its own values and the server text it wrote in
// their place.
struct KeptProxyValues {
  ProfileProxyValues own;
  std::string written_server;
  bool operator==(const KeptProxyValues&) const = default;
};

// A REG_DWORD of `value`; a REG_SZ of `text` (UTF-8 in, UTF-16 with its terminator stored).
RawValue DwordValue(uint32_t value);
RawValue TextValue(std::string_view text);

// "ProxyEnable" as WinINet takes it: a REG_DWORD or REG_QWORD, 0 when missing or of
// another type (common/win/internet_settings.h reads the same way).
uint32_t ProxyEnableOf(const ProfileProxyValues& values);
// "ProxyServer" up to its first NUL, as UTF-8; empty when missing or not a text.
std::string ProxyServerOf(const ProfileProxyValues& values);

// Whether a profile's current values are the product's proxy, switched on: the server
// names one of `ours` (the port of this moment, the one this process wrote last, the one
// written when the values were kept).
bool ProductProxyInForce(const ProfileProxyValues& now, const std::vector<ProxyIdentity>& ours);

// The identity of a server text the service wrote ("127.0.0.1:7897"); none when it
// names no port.
std::optional<ProxyIdentity> IdentityOfServer(std::string_view server);

enum class KeptOutcome {
  kPutBack,        // write the kept values back, byte for byte, and forget them
  kChangedByUser,  // the profile's owner changed the proxy meanwhile: leave it, forget them
};

// At switch-off: the kept values go back while the product's proxy is still in force, and
// also when the profile already holds the owner's own proxy again (the host put its
// user's settings back first: only the values it does not touch, "ProxyOverride" above
// all, still differ). Anything else is a change the owner made: it stays.
KeptOutcome DecideKept(const KeptProxyValues& kept, const ProfileProxyValues& now,
                       const std::vector<ProxyIdentity>& ours);

}  // namespace vexa::helper::supervision

/*
 * Pure decisions over a WindowsTunnelCache snapshot and defaultRoute rows, with no system calls.
 * The keyword name test feeds both the physical-route test and the foreign-route test. The cache
 * pointer may be null: routes are then still kept out of the physical set by name, but none is
 * judged foreign.
 */
#include "helper/tunnel/decisions/foreign_route_rules.h"

#include "common/text.h"

namespace vexa::helper::tunnel {

namespace {
using vexa::text::EqualsIgnoringAsciiCase;
using vexa::text::LowerAscii;
using vexa::text::TrimSpace;
}  // namespace

bool isWindowsTunnelIfaceName(std::string_view lowered) {
  // Substring match, so short keywords such as "wg", "tap" or "tun" flag any name that merely
  // contains them; the keywords are lower-case, hence the lowered input.
  static constexpr std::string_view kKeywords[] = {"wintun",   "tap", "tun",      "wireguard", "openvpn",
                                                   "nordlynx", "wg",  "zerotier", "nxtun"};
  for (auto k : kKeywords)
    if (lowered.find(k) != std::string_view::npos) return true;
  return false;
}

bool isForeignTunnelDefaultDev(const WindowsTunnelCache* cache, std::string_view dev) {
  const std::string name = LowerAscii(TrimSpace(dev));
  // A blank or all-space dev is never taken for a tunnel.
  if (name.empty()) return false;
  if (isWindowsTunnelIfaceName(name)) return true;
  return cache != nullptr && cache->names.count(name) > 0;
}

bool isPhysicalDefaultRouteCandidate(const WindowsTunnelCache* cache, const defaultRoute& route) {
  // Any one of three marks excludes a route: a tunnel adapter's index, a tunnel-like dev, or a
  // tunnel adapter's primary IPv4 as bind address. Index 0 and empty fields carry no mark.
  if (cache != nullptr && route.ifIndex != 0 && cache->indexes.count(route.ifIndex) > 0) return false;
  if (!route.dev.empty() && isForeignTunnelDefaultDev(cache, route.dev)) return false;
  if (cache != nullptr && !route.bindIP.empty() && cache->ipAlias.count(route.bindIP) > 0) return false;
  return true;
}

bool shouldDeleteWindowsForeignDefault(const WindowsTunnelCache* cache, const defaultRoute& route,
                                       const std::string& device_name) {
  // Without a snapshot no route is called foreign.
  if (cache == nullptr) return false;
  if (route.ifIndex != 0) {
    auto alias = cache->indexAlias.find(route.ifIndex);
    // The alias check runs before the index check, so an index whose alias is the engine's device
    // is kept even if that index is in the tunnel set.
    if (alias != cache->indexAlias.end() && EqualsIgnoringAsciiCase(alias->second, device_name)) return false;
    if (cache->indexes.count(route.ifIndex) > 0) return true;
  }
  if (!route.dev.empty()) {
    const std::string dev = LowerAscii(TrimSpace(route.dev));
    if (dev == LowerAscii(device_name)) return false;
    if (cache->names.count(dev) > 0 || isWindowsTunnelIfaceName(dev)) return true;
  }
  if (!route.bindIP.empty()) {
    auto alias = cache->ipAlias.find(route.bindIP);
    // A bind address known to belong to a tunnel adapter decides outright: delete unless that
    // adapter is the engine's device.
    if (alias != cache->ipAlias.end()) return !EqualsIgnoringAsciiCase(alias->second, device_name);
  }
  return false;
}

bool shouldDeleteForeignDefault(const WindowsTunnelCache* cache, const defaultRoute& route, const std::string& tunIPv4,
                                const std::string& device_name) {
  if (route.gateway.empty()) return false;
  if (route.gateway == tunIPv4) return false;
  // The raw dev is compared here without trimming; the inner check also tries the trimmed form.
  if (EqualsIgnoringAsciiCase(route.dev, device_name)) return false;
  return shouldDeleteWindowsForeignDefault(cache, route, device_name);
}

std::vector<ForeignDeleteAttempt> ForeignDeleteAttempts(const defaultRoute& route, uint32_t interface_index) {
  if (interface_index == 0) return {};
  std::vector<ForeignDeleteAttempt> out{{interface_index, route.gateway}};
  // With no gateway filter the first attempt already matched any next hop.
  if (!route.gateway.empty() && route.gateway != "0.0.0.0") out.push_back({interface_index, ""});
  return out;
}

std::string FormatDefaultRoutes(const std::vector<defaultRoute>& routes) {
  std::string out;
  for (const auto& r : routes) {
    if (!out.empty()) out += ", ";
    out += r.gateway + "@" + r.dev + "(if" + std::to_string(r.ifIndex) + ")";
  }
  return out;
}

}  // namespace vexa::helper::tunnel

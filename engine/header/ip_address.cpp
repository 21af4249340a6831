/*
 * Helpers for IpAddress and Endpoint, and the hash that lets a FlowKey index hashed containers by
 * mixing only each address's family bytes and both ports.
 */
#include "engine/header/ip_address.h"

#include <algorithm>

namespace vexa::engine {

namespace {
// The first 12 bytes of every IPv4-mapped IPv6 address.
constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

bool IpAddress::IsV4Mapped() const { return v6 && std::equal(kV4MappedPrefix, kV4MappedPrefix + 12, bytes.begin()); }

IpAddress IpAddress::Unmapped() const { return IsV4Mapped() ? V4(bytes.data() + 12) : *this; }

bool IpAddress::IsUnspecified() const {
  // Only the family's bytes are checked, so an IPv4 address never looks at the unused tail of
  // `bytes`.
  return std::all_of(bytes.begin(), bytes.begin() + std::ptrdiff_t(size()), [](uint8_t b) { return b == 0; });
}

bool IpAddress::IsLoopback() const {
  if (!v6) return bytes[0] == 127;
  // For IPv6 only ::1 counts; an IPv4-mapped 127.x.y.z is not loopback unless unmapped first.
  return std::all_of(bytes.begin(), bytes.begin() + 15, [](uint8_t b) { return b == 0; }) && bytes[15] == 1;
}

std::string Endpoint::ToString() const {
  if (addr.v6) return "[" + addr.ToString() + "]:" + std::to_string(port);
  return addr.ToString() + ":" + std::to_string(port);
}

size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  // FNV-1a over the parts that differ between flows.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  };
  mix(k.client.addr.bytes.data(), k.client.addr.size());
  mix(k.server.addr.bytes.data(), k.server.addr.size());
  // Ports are split into bytes explicitly, so the hash is the same on any host byte order.
  uint8_t ports[4] = {uint8_t(k.client.port), uint8_t(k.client.port >> 8), uint8_t(k.server.port),
                      uint8_t(k.server.port >> 8)};
  mix(ports, 4);
  return size_t(h);
}

}  // namespace vexa::engine

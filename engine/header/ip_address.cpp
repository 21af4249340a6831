#include "engine/header/ip_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace vexa::engine {

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  std::string s(text);
  IpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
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
  uint8_t ports[4] = {uint8_t(k.client.port), uint8_t(k.client.port >> 8), uint8_t(k.server.port),
                      uint8_t(k.server.port >> 8)};
  mix(ports, 4);
  return size_t(h);
}

}  // namespace vexa::engine

/*
 * Turns resolver address text into endpoints and builds the name table that the DNS service
 * shares. The engine calls ParseResolverAddress for each local resolver and for the upstream, and
 * calls MakeDnsMapping only when the settings bring no table of their own.
 */
#include "engine/dns/settings.h"

namespace vexa::engine {

vexa::Result<Endpoint> ParseResolverAddress(std::string_view text) {
  auto bad = [&](const char* why) { return vexa::Error{"invalid resolver \"" + std::string(text) + "\": " + why}; };
  std::string_view host = text, port_text;
  // In the bracketed form, "[fe80::1]:53" gives host "fe80::1" and port text "53", while "[::1]"
  // alone keeps port 53.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return bad("expected [address]:port");
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return bad("expected [address]:port");
      port_text = text.substr(close + 2);
      if (port_text.empty()) return bad("missing port");
    }
  } else if (auto colon = text.find(':');
             colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    // One colon: IPv4 with a port. More than one: a bare IPv6 address.
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (port_text.empty()) return bad("missing port");
  }
  auto address = IpAddress::Parse(host);
  if (!address) return bad("not an IP address");
  Endpoint e{*address, 53};
  if (!port_text.empty()) {
    unsigned port = 0;
    // Allowing five digits at most keeps `port` far from overflow; "65536" passes this test but
    // fails the range check below.
    if (port_text.size() > 5) return bad("bad port");
    for (char c : port_text) {
      if (c < '0' || c > '9') return bad("bad port");
      port = port * 10 + unsigned(c - '0');
    }
    if (port == 0 || port > 65535) return bad("port out of range");
    e.port = uint16_t(port);
  }
  return e;
}

std::shared_ptr<DnsMapping> MakeDnsMapping(const DnsSettings& settings) {
  DnsMapping::Limits limits;
  limits.ipv4 = settings.mapping_capacity;
  limits.ipv6 = settings.mapping_ipv6_capacity;
  limits.grace = std::chrono::seconds(settings.mapping_grace_seconds);
  return std::make_shared<DnsMapping>(limits);
}

}  // namespace vexa::engine

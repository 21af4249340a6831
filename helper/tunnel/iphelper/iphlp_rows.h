#pragma once
// Our own declarations of the IP Helper rows the service reads and writes, laid out as
// the documented x64 structures (checked below, and against the system headers in the
// Windows build), plus the conversions between them and the seams' plain rows. Portable:
// no Windows header is needed, so the codecs are tested natively on captured bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "helper/tunnel/decisions/host_address.h"
#include "helper/tunnel/decisions/route_table.h"

namespace vexa::helper::tunnel {

inline constexpr uint16_t kAfInet = 2;
inline constexpr uint16_t kAfInet6 = 23;

// SOCKADDR_INET: the union of SOCKADDR_IN and SOCKADDR_IN6 (28 bytes).
union SockaddrInet {
  struct {
    uint16_t family;
    uint16_t port;
    uint8_t addr[4];
    uint8_t zero[8];
  } ipv4;
  struct {
    uint16_t family;
    uint16_t port;
    uint32_t flow_info;
    uint8_t addr[16];
    uint32_t scope_id;
  } ipv6;
  uint16_t family;
};

// IP_ADDRESS_PREFIX.
struct ipAddressPrefix {
  SockaddrInet prefix;
  uint8_t prefix_length;
};

// MIB_IPFORWARD_ROW2.
struct mibIpForwardRow2 {
  uint64_t interface_luid;
  uint32_t interface_index;
  ipAddressPrefix destination_prefix;
  SockaddrInet next_hop;
  uint8_t site_prefix_length;
  uint32_t valid_lifetime;
  uint32_t preferred_lifetime;
  uint32_t metric;
  uint32_t protocol;
  uint8_t loopback;
  uint8_t autoconfigure_address;
  uint8_t publish;
  uint8_t immortal;
  uint32_t age;
  uint32_t origin;
};

// MIB_IPFORWARD_TABLE2: a count, then the rows from offset 8.
struct mibIpForwardTable2 {
  uint32_t num_entries;
  mibIpForwardRow2 table[1];
};

// MIB_UNICASTIPADDRESS_ROW.
struct MibUnicastIpAddressRow {
  SockaddrInet address;
  uint64_t interface_luid;
  uint32_t interface_index;
  uint32_t prefix_origin;
  uint32_t suffix_origin;
  uint32_t valid_lifetime;
  uint32_t preferred_lifetime;
  uint8_t on_link_prefix_length;
  uint8_t skip_as_source;
  uint32_t dad_state;
  uint32_t scope_id;
  int64_t creation_time_stamp;
};
inline constexpr uint32_t kIpDadStatePreferred = 4;

// MIB_IPINTERFACE_ROW.
struct MibIpInterfaceRow {
  uint16_t family;
  uint64_t interface_luid;
  uint32_t interface_index;
  uint32_t max_reassembly_size;
  uint64_t interface_identifier;
  uint32_t min_router_advertisement_interval;
  uint32_t max_router_advertisement_interval;
  uint8_t advertising_enabled;
  uint8_t forwarding_enabled;
  uint8_t weak_host_send;
  uint8_t weak_host_receive;
  uint8_t use_automatic_metric;
  uint8_t use_neighbor_unreachability_detection;
  uint8_t managed_address_configuration_supported;
  uint8_t other_stateful_configuration_supported;
  uint8_t advertise_default_route;
  uint32_t router_discovery_behavior;
  uint32_t dad_transmits;
  uint32_t base_reachable_time;
  uint32_t retransmit_time;
  uint32_t path_mtu_discovery_timeout;
  uint32_t link_local_address_behavior;
  uint32_t link_local_address_timeout;
  uint32_t zone_indices[16];
  uint32_t site_prefix_length;
  uint32_t metric;
  uint32_t nl_mtu;
  uint8_t connected;
  uint8_t supports_wake_up_patterns;
  uint8_t supports_neighbor_discovery;
  uint8_t supports_router_discovery;
  uint32_t reachable_time;
  uint8_t transmit_offload;
  uint8_t receive_offload;
  uint8_t disable_default_routes;
};

// MIB_IF_ROW2 (the fields before the counters are the ones read).
struct MibIfRow2 {
  uint64_t interface_luid;
  uint32_t interface_index;
  uint8_t interface_guid[16];
  char16_t Alias[257];
  char16_t Description[257];
  uint32_t physical_address_length;
  uint8_t physical_address[32];
  uint8_t permanent_physical_address[32];
  uint32_t mtu;
  uint32_t type;
  uint32_t tunnel_type;
  uint32_t media_type;
  uint32_t physical_medium_type;
  uint32_t access_type;
  uint32_t direction_type;
  uint8_t interface_and_oper_status_flags;
  uint32_t oper_status;
  uint32_t admin_status;
  uint32_t media_connect_state;
  uint8_t network_guid[16];
  uint32_t connection_type;
  uint64_t transmit_link_speed;
  uint64_t receive_link_speed;
  uint64_t counters[18];  // InOctets .. OutQLen
};

static_assert(sizeof(SockaddrInet) == 28 && alignof(SockaddrInet) == 4);
static_assert(offsetof(SockaddrInet, ipv6.addr) == 8 && offsetof(SockaddrInet, ipv6.scopeId) == 24);
static_assert(sizeof(ipAddressPrefix) == 32);
static_assert(sizeof(mibIpForwardRow2) == 104);
static_assert(offsetof(mibIpForwardRow2, DestinationPrefix) == 12);
static_assert(offsetof(mibIpForwardRow2, NextHop) == 44);
static_assert(offsetof(mibIpForwardRow2, SitePrefixLength) == 72);
static_assert(offsetof(mibIpForwardRow2, Metric) == 84 && offsetof(mibIpForwardRow2, Protocol) == 88);
static_assert(offsetof(mibIpForwardRow2, Loopback) == 92 && offsetof(mibIpForwardRow2, Origin) == 100);
static_assert(offsetof(mibIpForwardTable2, Table) == 8);
static_assert(sizeof(MibUnicastIpAddressRow) == 80);
static_assert(offsetof(MibUnicastIpAddressRow, InterfaceLuid) == 32);
static_assert(offsetof(MibUnicastIpAddressRow, OnLinkPrefixLength) == 60);
static_assert(offsetof(MibUnicastIpAddressRow, DadState) == 64);
static_assert(sizeof(MibIpInterfaceRow) == 168);
static_assert(offsetof(MibIpInterfaceRow, UseAutomaticMetric) == 44);
static_assert(offsetof(MibIpInterfaceRow, SitePrefixLength) == 144);
static_assert(offsetof(MibIpInterfaceRow, Metric) == 148 && offsetof(MibIpInterfaceRow, NlMtu) == 152);
static_assert(sizeof(MibIfRow2) == 1352);
static_assert(offsetof(MibIfRow2, Alias) == 28 && offsetof(MibIfRow2, Description) == 542);
static_assert(offsetof(MibIfRow2, OperStatus) == 1156 && offsetof(MibIfRow2, MediaConnectState) == 1164);
static_assert(offsetof(MibIfRow2, TransmitLinkSpeed) == 1192);

// Stores an address: IPv4 (and IPv4-mapped) as AF_INET, others as AF_INET6. Port, flow
// information and scope are left as they are.
void winSetSockaddr(SockaddrInet& target, const IpAddress& address);
// The address of an AF_INET / AF_INET6 socket address as it stands (an IPv4-mapped
// AF_INET6 address stays IPv6); nullopt for any other family.
std::optional<IpAddress> SockaddrAddress(const SockaddrInet& s);
// The host address of a raw socket address of `length` bytes (SOCKET_ADDRESS: interface
// and DNS server rows): AF_INET needs at least 16 bytes, AF_INET6 at least 28; an
// IPv4-mapped address comes back as the IPv4 address it carries.
std::optional<IpAddress> RawSockaddrAddress(const void* sockaddr, int length);

RouteRow DecodeForwardRow(const mibIpForwardRow2& row);
// Fills the identifying fields of an initialised row from `row`.
void EncodeForwardRow(const RouteRow& row, mibIpForwardRow2& out);

}  // namespace vexa::helper::tunnel

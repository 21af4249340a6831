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
union sockaddrInet {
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
  sockaddrInet Prefix;
  uint8_t PrefixLength;
};

// MIB_IPFORWARD_ROW2.
struct mibIpForwardRow2 {
  uint64_t InterfaceLuid;
  uint32_t InterfaceIndex;
  ipAddressPrefix DestinationPrefix;
  sockaddrInet NextHop;
  uint8_t SitePrefixLength;
  uint32_t ValidLifetime;
  uint32_t PreferredLifetime;
  uint32_t Metric;
  uint32_t Protocol;
  uint8_t Loopback;
  uint8_t AutoconfigureAddress;
  uint8_t Publish;
  uint8_t Immortal;
  uint32_t Age;
  uint32_t Origin;
};

// MIB_IPFORWARD_TABLE2: a count, then the rows from offset 8.
struct mibIpForwardTable2 {
  uint32_t NumEntries;
  mibIpForwardRow2 Table[1];
};

// MIB_UNICASTIPADDRESS_ROW.
struct mibUnicastIpAddressRow {
  sockaddrInet Address;
  uint64_t InterfaceLuid;
  uint32_t InterfaceIndex;
  uint32_t PrefixOrigin;
  uint32_t SuffixOrigin;
  uint32_t ValidLifetime;
  uint32_t PreferredLifetime;
  uint8_t OnLinkPrefixLength;
  uint8_t SkipAsSource;
  uint32_t DadState;
  uint32_t ScopeId;
  int64_t CreationTimeStamp;
};
inline constexpr uint32_t kIpDadStatePreferred = 4;

// MIB_IPINTERFACE_ROW.
struct mibIpInterfaceRow {
  uint16_t Family;
  uint64_t InterfaceLuid;
  uint32_t InterfaceIndex;
  uint32_t MaxReassemblySize;
  uint64_t InterfaceIdentifier;
  uint32_t MinRouterAdvertisementInterval;
  uint32_t MaxRouterAdvertisementInterval;
  uint8_t AdvertisingEnabled;
  uint8_t ForwardingEnabled;
  uint8_t WeakHostSend;
  uint8_t WeakHostReceive;
  uint8_t UseAutomaticMetric;
  uint8_t UseNeighborUnreachabilityDetection;
  uint8_t ManagedAddressConfigurationSupported;
  uint8_t OtherStatefulConfigurationSupported;
  uint8_t AdvertiseDefaultRoute;
  uint32_t RouterDiscoveryBehavior;
  uint32_t DadTransmits;
  uint32_t BaseReachableTime;
  uint32_t RetransmitTime;
  uint32_t PathMtuDiscoveryTimeout;
  uint32_t LinkLocalAddressBehavior;
  uint32_t LinkLocalAddressTimeout;
  uint32_t ZoneIndices[16];
  uint32_t SitePrefixLength;
  uint32_t Metric;
  uint32_t NlMtu;
  uint8_t Connected;
  uint8_t SupportsWakeUpPatterns;
  uint8_t SupportsNeighborDiscovery;
  uint8_t SupportsRouterDiscovery;
  uint32_t ReachableTime;
  uint8_t TransmitOffload;
  uint8_t ReceiveOffload;
  uint8_t DisableDefaultRoutes;
};

// MIB_IF_ROW2 (the fields before the counters are the ones read).
struct mibIfRow2 {
  uint64_t InterfaceLuid;
  uint32_t InterfaceIndex;
  uint8_t InterfaceGuid[16];
  char16_t Alias[257];
  char16_t Description[257];
  uint32_t PhysicalAddressLength;
  uint8_t PhysicalAddress[32];
  uint8_t PermanentPhysicalAddress[32];
  uint32_t Mtu;
  uint32_t Type;
  uint32_t TunnelType;
  uint32_t MediaType;
  uint32_t PhysicalMediumType;
  uint32_t AccessType;
  uint32_t DirectionType;
  uint8_t InterfaceAndOperStatusFlags;
  uint32_t OperStatus;
  uint32_t AdminStatus;
  uint32_t MediaConnectState;
  uint8_t NetworkGuid[16];
  uint32_t ConnectionType;
  uint64_t TransmitLinkSpeed;
  uint64_t ReceiveLinkSpeed;
  uint64_t Counters[18];  // InOctets .. OutQLen
};

static_assert(sizeof(sockaddrInet) == 28 && alignof(sockaddrInet) == 4);
static_assert(offsetof(sockaddrInet, ipv6.addr) == 8 && offsetof(sockaddrInet, ipv6.scope_id) == 24);
static_assert(sizeof(ipAddressPrefix) == 32);
static_assert(sizeof(mibIpForwardRow2) == 104);
static_assert(offsetof(mibIpForwardRow2, DestinationPrefix) == 12);
static_assert(offsetof(mibIpForwardRow2, NextHop) == 44);
static_assert(offsetof(mibIpForwardRow2, SitePrefixLength) == 72);
static_assert(offsetof(mibIpForwardRow2, Metric) == 84 && offsetof(mibIpForwardRow2, Protocol) == 88);
static_assert(offsetof(mibIpForwardRow2, Loopback) == 92 && offsetof(mibIpForwardRow2, Origin) == 100);
static_assert(offsetof(mibIpForwardTable2, Table) == 8);
static_assert(sizeof(mibUnicastIpAddressRow) == 80);
static_assert(offsetof(mibUnicastIpAddressRow, InterfaceLuid) == 32);
static_assert(offsetof(mibUnicastIpAddressRow, OnLinkPrefixLength) == 60);
static_assert(offsetof(mibUnicastIpAddressRow, DadState) == 64);
static_assert(sizeof(mibIpInterfaceRow) == 168);
static_assert(offsetof(mibIpInterfaceRow, UseAutomaticMetric) == 44);
static_assert(offsetof(mibIpInterfaceRow, SitePrefixLength) == 144);
static_assert(offsetof(mibIpInterfaceRow, Metric) == 148 && offsetof(mibIpInterfaceRow, NlMtu) == 152);
static_assert(sizeof(mibIfRow2) == 1352);
static_assert(offsetof(mibIfRow2, Alias) == 28 && offsetof(mibIfRow2, Description) == 542);
static_assert(offsetof(mibIfRow2, OperStatus) == 1156 && offsetof(mibIfRow2, MediaConnectState) == 1164);
static_assert(offsetof(mibIfRow2, TransmitLinkSpeed) == 1192);

// Stores an address: IPv4 (and IPv4-mapped) as AF_INET, others as AF_INET6. Port, flow
// information and scope are left as they are.
void winSetSockaddr(sockaddrInet& target, const IpAddress& address);
// The address of an AF_INET / AF_INET6 socket address as it stands (an IPv4-mapped
// AF_INET6 address stays IPv6); nullopt for any other family.
std::optional<IpAddress> SockaddrAddress(const sockaddrInet& s);
// The host address of a raw socket address of `length` bytes (SOCKET_ADDRESS: interface
// and DNS server rows): AF_INET needs at least 16 bytes, AF_INET6 at least 28; an
// IPv4-mapped address comes back as the IPv4 address it carries.
std::optional<IpAddress> RawSockaddrAddress(const void* sockaddr, int length);

RouteRow DecodeForwardRow(const mibIpForwardRow2& row);
// Fills the identifying fields of an initialised row from `row`.
void EncodeForwardRow(const RouteRow& row, mibIpForwardRow2& out);

}  // namespace vexa::helper::tunnel

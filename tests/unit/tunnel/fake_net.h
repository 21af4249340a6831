/*
 * In-memory implementations of the interface and route interfaces for unit tests: interfaces live
 * in a vector and routes in a row vector, queries read from them, and the add and delete calls
 * change them. Boolean flags and sets make chosen calls fail with fixed error codes. Address and
 * MTU calls are recorded in `calls`, so a test can check what was tried as well as what changed. A
 * FakeRoutes pointed at a FakeInterfaces refuses routes on interfaces that are not listed.
 * `after_delete` lets a test change the table while the code under test is still running. Tests
 * fill both fakes before handing them to the code under test.
 */
#pragma once
// In-memory stand-ins for the interface and route seams, with failure injection, and a
// log capture. They behave like the system where the code depends on it: creating what
// exists answers 183, deleting what is missing answers 1168.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fixtures/tunnel/log_capture.h"
#include "helper/tunnel/decisions/host_address.h"
#include "helper/tunnel/decisions/net_errors.h"
#include "helper/tunnel/decisions/net_interfaces.h"
#include "helper/tunnel/decisions/route_table.h"

namespace vexa::helper::tunnel::testing {

using namespace vexa::helper::tunnel;

struct FakeInterfaces : NetInterfaces {
  std::vector<NetInterface> interfaces;
  std::map<uint32_t, uint32_t> media_state;      // index -> MediaConnectState (default connected = 1)
  std::set<std::string> tunnel_driver_adapters;  // names the tunnel driver can open
  // When set, List answers error 8 instead of the interface list.
  bool fail_list = false;
  bool fail_add_v4 = false;  // AddUnicastAddress of an IPv4 address fails with 5
  bool fail_mtu = false;
  std::vector<std::string> calls;  // "add <ip>/<len>", "del <ip>", "mtu <family> <mtu> <metric>"

  // The luid is always 0x1000 + index, so index 12 gets 0x100C, and ByLuid and IndexToLuid depend
  // on that. The returned reference points into the vector, so a later Add can leave it dangling.
  NetInterface& Add(uint32_t index, std::string alias, std::string description = "", bool up = true,
                    std::vector<IfAddress> addresses = {}) {
    NetInterface n;
    n.index = index;
    n.luid = 0x1000 + index;
    n.alias = std::move(alias);
    n.description = std::move(description);
    n.up = up;
    n.addresses = std::move(addresses);
    interfaces.push_back(n);
    return interfaces.back();
  }
  // This is a linear scan where the first match wins, so duplicate indexes shadow each other. The
  // pointer is good only until the next Add.
  NetInterface* Find(uint32_t index) {
    for (auto& n : interfaces)
      if (n.index == index) return &n;
    return nullptr;
  }

  vexa::Result<std::vector<NetInterface>> List() override {
    if (fail_list) return vexa::Error{"GetAdaptersAddresses failed with error 8", 8};
    return interfaces;
  }
  // Oper status is kIfOperStatusUp or 2, taken from `up`. Media state falls back to 1 when the
  // index has no entry. For example, media_state[2] = kMediaConnectStateDisconnected with up still
  // true reports an up interface whose link is disconnected.
  vexa::Result<IfRow> GetIfEntry(uint32_t index) override {
    auto* n = Find(index);
    if (!n) return OsError("GetIfEntry2", 1168);
    auto m = media_state.find(index);
    return IfRow{index, n->alias, n->up ? kIfOperStatusUp : 2u, m == media_state.end() ? 1u : m->second};
  }
  // Matches the alias exactly and returns a copy of the first hit, so later changes to the fake do
  // not reach the caller.
  vexa::Result<NetInterface> LookupByName(const std::string& name) override {
    for (auto& n : interfaces)
      if (n.alias == name) return n;
    return vexa::Error{"no such network interface"};
  }
  vexa::Result<uint64_t> IndexToLuid(uint32_t index) override {
    auto* n = Find(index);
    if (!n) return OsError("ConvertInterfaceIndexToLuid", 87);
    return n->luid;
  }
  // Only names in tunnel_driver_adapters resolve. A listed name that is also an interface alias
  // returns that interface's real luid.
  std::optional<uint64_t> TunnelAdapterLuid(const std::string& name) override {
    if (!tunnel_driver_adapters.count(name)) return std::nullopt;
    for (auto& n : interfaces)
      if (n.alias == name) return n.luid;
    return uint64_t{0x9999};  // the driver knows it, the interface list does not yet
  }
  NetInterface* ByLuid(uint64_t luid) {
    for (auto& n : interfaces)
      if (n.luid == luid) return &n;
    return nullptr;
  }
  // The call is logged before any check, so failed attempts show up in `calls` too. A text without
  // ':' counts as IPv4. The injected failure comes before the luid lookup, so even an unknown luid
  // answers 5. Adding the same ip twice answers kErrorAlreadyExists.
  vexa::Status AddUnicastAddress(uint64_t luid, uint32_t, const std::string& ip, int len) override {
    calls.push_back("add " + ip + "/" + std::to_string(len));
    if (fail_add_v4 && ip.find(':') == std::string::npos) return OsError("CreateUnicastIpAddressEntry", 5);
    auto* n = ByLuid(luid);
    if (!n) return OsError("CreateUnicastIpAddressEntry", 1168);
    for (auto& a : n->addresses)
      if (a.ip == ip) return OsError("CreateUnicastIpAddressEntry", kErrorAlreadyExists);
    n->addresses.push_back({ip, len});
    return {};
  }
  // An unknown luid and an absent address give the same kErrorNotFound. Only the first matching
  // address is erased.
  vexa::Status DeleteUnicastAddress(uint64_t luid, uint32_t, const std::string& ip) override {
    calls.push_back("del " + ip);
    auto* n = ByLuid(luid);
    if (!n) return OsError("DeleteUnicastIpAddressEntry", kErrorNotFound);
    auto it = std::find_if(n->addresses.begin(), n->addresses.end(), [&](auto& a) { return a.ip == ip; });
    if (it == n->addresses.end()) return OsError("DeleteUnicastIpAddressEntry", kErrorNotFound);
    n->addresses.erase(it);
    return {};
  }
  // Nothing is stored. MTU 1420 and metric 0 on IPv4 are only recorded as "mtu v4 1420 0" before
  // the injected failure is checked.
  vexa::Status SetMtuMetric(uint64_t, uint32_t, Family family, uint32_t mtu, uint32_t metric) override {
    calls.push_back(std::string("mtu ") + (family == Family::kIPv4 ? "v4 " : "v6 ") + std::to_string(mtu) + " " +
                    std::to_string(metric));
    if (fail_mtu) return OsError("SetIpInterfaceEntry", 87);
    return {};
  }
  std::string SystemName(const std::string& adapter_name) const override { return adapter_name; }
};

// Routes are plain rows. Add and Delete match on different key fields.
struct FakeRoutes : RouteTable {
  std::vector<RouteRow> rows;
  FakeInterfaces* ifaces = nullptr;  // when set, routes need an existing interface
  bool fail_list = false;
  bool refuse_v6 = false;                      // like a machine without IPv6 routing
  std::set<std::string> refused_destinations;  // Add answers 5 for these
  // Delete answers 5 for any row on these interfaces, whether or not the row exists.
  std::set<uint32_t> undeletable_indexes;
  std::function<void(FakeRoutes&)> after_delete;  // runs after each successful deletion

  static RouteRow Default(uint32_t ifIndex, std::string hop, uint32_t metric = 0) {
    RouteRow r;
    r.ifIndex = ifIndex;
    r.destination = hop.find(':') == std::string::npos ? "0.0.0.0" : "::";
    r.next_hop = std::move(hop);
    r.metric = metric;
    return r;
  }
  // The family comes from the destination text, not the next hop.
  static bool IsV6(const RouteRow& r) { return r.destination.find(':') != std::string::npos; }

  // Keeps the rows of the asked-for family in table order.
  vexa::Result<std::vector<RouteRow>> List(Family family) override {
    if (fail_list) return OsError("GetIpForwardTable2", 5);
    std::vector<RouteRow> out;
    for (auto& r : rows)
      if (IsV6(r) == (family == Family::kIPv6)) out.push_back(r);
    return out;
  }
  // Checks run in this order: missing interface (index 0, or unknown when ifaces is set), IPv6
  // refusal, refused destination, then duplicate. The duplicate key ignores metric, so the same
  // route with another metric is rejected as already existing.
  vexa::Status Add(const RouteRow& row) override {
    if (row.ifIndex == 0 || (ifaces && !ifaces->Find(row.ifIndex))) return OsError("CreateIpForwardEntry2", 1168);
    if (refuse_v6 && IsV6(row)) return OsError("CreateIpForwardEntry2", 1231);
    if (refused_destinations.count(row.destination)) return OsError("CreateIpForwardEntry2", 5);
    for (auto& r : rows)
      if (r.ifIndex == row.ifIndex && r.destination == row.destination && r.prefix_length == row.prefix_length &&
          r.next_hop == row.next_hop)
        return OsError("CreateIpForwardEntry2", kErrorAlreadyExists);
    rows.push_back(row);
    return {};
  }
  // The match needs the same metric but ignores prefix_length, unlike Add. Only the first matching
  // row goes.
  vexa::Status Delete(const RouteRow& row) override {
    if (undeletable_indexes.count(row.ifIndex)) return OsError("DeleteIpForwardEntry2", 5);
    for (auto it = rows.begin(); it != rows.end(); ++it)
      if (it->ifIndex == row.ifIndex && it->destination == row.destination && it->next_hop == row.next_hop &&
          it->metric == row.metric) {
        rows.erase(it);
        // The hook runs after the erase, and the function returns straight after it. The hook can
        // therefore drop other rows without disturbing this loop.
        if (after_delete) after_delete(*this);
        return {};
      }
    return OsError("DeleteIpForwardEntry2", kErrorNotFound);
  }
};

}  // namespace vexa::helper::tunnel::testing

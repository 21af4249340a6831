// The Windows DNS binding against a fake table of the filtering platform's functions
// (Wine has no filtering platform): what it opens, adds and closes, what reaches the
// platform's structures, and what a failure leaves behind.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "helper/tunnel/decisions/wfp_dns_filters.h"
#include "helper/tunnel/iphelper/dns_guard_win.h"

namespace vexa::helper::tunnel {
namespace {

// What the fake saw; one global, as the table holds plain function pointers.
struct Seen {
  std::vector<std::string> calls;
  uint32_t session_flags = 0;
  struct Filter {
    GUID layer;
    bool permit;
    uint8_t weight;
    std::vector<std::pair<GUID, std::string>> conditions;  // field and its value as text
  };
  std::vector<Filter> filters;
  int fail_filter_at = -1;  // FwpmFilterAdd0 answers an error at this call (0-based)
  std::vector<std::wstring> dns_servers;
  int open = 0;           // engine handles open
  DWORD open_result = 0;  // what FwpmEngineOpen0 answers (the platform's service stopped: an RPC error)
  int flushes = 0;
  int notifications = 0;
} seen;

HANDLE const kEngine = reinterpret_cast<HANDLE>(0x5e55);
uint8_t app_id_bytes[] = {'v', 'e', 'x', 'a'};
wfp::FwpByteBlob app_id{sizeof app_id_bytes, app_id_bytes};

std::string ValueText(const wfp::FwpConditionValue0& v) {
  switch (v.type) {
    case wfp::kFwpUint8:
      return "u8:" + std::to_string(v.uint8);
    case wfp::kFwpUint16:
      return "u16:" + std::to_string(v.uint16);
    case wfp::kFwpUint32:
      return "u32:" + std::to_string(v.uint32);
    case wfp::kFwpUint64:
      return "u64:" + std::to_string(*v.uint64);
    case wfp::kFwpByteBlobType:
      return "blob:" + std::string(reinterpret_cast<char*>(v.byteBlob->data), v.byteBlob->size);
    default:
      return "?";
  }
}

const wfp::Api kFake = {
    [](const wchar_t*, UINT32, void*, const wfp::FwpmSession0* s, HANDLE* h) -> DWORD {
      if (seen.open_result != 0) return seen.calls.push_back("open refused"), seen.open_result;
      seen.calls.push_back("open");
      seen.session_flags = s->flags;
      *h = kEngine;
      ++seen.open;
      return 0;
    },
    [](HANDLE h) -> DWORD {
      seen.calls.push_back(h == kEngine ? "close" : "close ?");
      --seen.open;
      return 0;
    },
    [](HANDLE, UINT32) -> DWORD { return seen.calls.push_back("begin"), 0; },
    [](HANDLE) -> DWORD { return seen.calls.push_back("commit"), 0; },
    [](HANDLE) -> DWORD { return seen.calls.push_back("abort"), 0; },
    [](HANDLE, const wfp::FwpmSublayer0* s, PSECURITY_DESCRIPTOR) -> DWORD {
      seen.calls.push_back("sublayer weight " + std::to_string(s->weight));
      return 0;
    },
    [](HANDLE, const wfp::FwpmFilter0* f, PSECURITY_DESCRIPTOR, UINT64* id) -> DWORD {
      if (int(seen.filters.size()) == seen.fail_filter_at) return seen.calls.push_back("filter refused"), 5;
      seen.calls.push_back("filter");
      Seen::Filter out{f->layerKey, f->action.type == wfp::kFwpActionPermit, f->weight.uint8, {}};
      for (uint32_t i = 0; i < f->numFilterConditions; ++i)
        out.conditions.push_back({f->filterCondition[i].fieldKey, ValueText(f->filterCondition[i].conditionValue)});
      seen.filters.push_back(out);
      *id = seen.filters.size();
      return 0;
    },
    [](const wchar_t*, wfp::FwpByteBlob** blob) -> DWORD {
      *blob = &app_id;
      return 0;
    },
    [](void** p) { *p = nullptr; },
    [](GUID, const wfp::DnsInterfaceSettings* s) -> DWORD {
      seen.dns_servers.push_back(std::wstring((s->Flags & wfp::kDnsSettingIpv6) ? L"6:" : L"4:") + s->NameServer);
      return 0;
    },
    [](const uint64_t*, GUID* g) -> DWORD {
      *g = GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
      return 0;
    },
    []() -> BOOL { return ++seen.flushes, TRUE; },
    []() -> DWORD {
      seen.calls.push_back("notify the DNS client");
      return ++seen.notifications, 0;
    },
};

std::unique_ptr<DnsGuard> FakeGuard() {
  seen = Seen{};
  return MakeWindowsDnsGuard([]() -> vexa::Result<const wfp::Api*> { return &kFake; });
}

const DnsGuardPlan kPlan{"Vexa", 12, 0x0006000000120000ULL, {"172.31.0.2", "fdfe:dcba:9876::2"}};

TEST(WindowsDnsGuard, AppliesTheBlockInOneDynamicSessionAndSetsTheServers) {
  auto guard = FakeGuard();
  ASSERT_TRUE(guard->SetServers(kPlan));
  ASSERT_TRUE(guard->Block(kPlan));
  EXPECT_TRUE(guard->ServersSet());
  EXPECT_TRUE(guard->Blocked());
  EXPECT_EQ(seen.session_flags, kWfpSessionFlagDynamic);
  ASSERT_GE(seen.calls.size(), 4u);
  EXPECT_EQ(seen.calls[0], "open");
  EXPECT_EQ(seen.calls[1], "begin");
  EXPECT_EQ(seen.calls[2], "sublayer weight 65535");
  EXPECT_EQ(seen.calls.back(), "commit");
  ASSERT_EQ(seen.filters.size(), 18u);
  // The first filter: permit port 53 out of the tunnel's LUID, on the IPv4 connect layer.
  const auto& tunnel = seen.filters[0];
  EXPECT_TRUE(std::memcmp(&tunnel.layer, &wfp::kLayerAleAuthConnectV4, sizeof(GUID)) == 0);
  EXPECT_TRUE(tunnel.permit);
  ASSERT_EQ(tunnel.conditions.size(), 2u);
  EXPECT_TRUE(std::memcmp(&tunnel.conditions[0].first, &wfp::kConditionIpRemotePort, sizeof(GUID)) == 0);
  EXPECT_EQ(tunnel.conditions[0].second, "u16:53");
  EXPECT_EQ(tunnel.conditions[1].second, "u64:" + std::to_string(kPlan.luid));
  EXPECT_EQ(seen.filters[1].conditions[1].second, "u32:1");      // loopback flag
  EXPECT_EQ(seen.filters[2].conditions[1].second, "blob:vexa");  // the service's app id
  const auto& block = seen.filters[3];
  EXPECT_FALSE(block.permit);
  EXPECT_LT(block.weight, tunnel.weight);
  // DNS over TLS: TCP (protocol 6) to port 853.
  const auto& dot = seen.filters[6];
  EXPECT_FALSE(dot.permit);
  ASSERT_EQ(dot.conditions.size(), 2u);
  EXPECT_EQ(dot.conditions[0].second, "u16:853");
  EXPECT_TRUE(std::memcmp(&dot.conditions[1].first, &wfp::kConditionIpProtocol, sizeof(GUID)) == 0);
  EXPECT_EQ(dot.conditions[1].second, "u8:6");
  // The name multicast protocols: UDP (17) to any of the three ports.
  const auto& multicast = seen.filters[8];
  ASSERT_EQ(multicast.conditions.size(), 4u);
  EXPECT_EQ(multicast.conditions[0].second, "u16:5355");
  EXPECT_EQ(multicast.conditions[2].second, "u16:137");
  EXPECT_EQ(multicast.conditions[3].second, "u8:17");
  EXPECT_TRUE(std::memcmp(&seen.filters[17].layer, &wfp::kLayerAleAuthConnectV6, sizeof(GUID)) == 0);
  EXPECT_EQ(seen.dns_servers, (std::vector<std::wstring>{L"4:172.31.0.2", L"6:fdfe:dcba:9876::2"}));
  EXPECT_EQ(seen.notifications, 0) << "SetInterfaceDnsSettings tells the DNS client itself";

  // Teardown: the servers are cleared and the session's handle closed (its filters go).
  seen.calls.clear();
  seen.dns_servers.clear();
  ASSERT_TRUE(guard->Remove());
  EXPECT_FALSE(guard->Applied());
  EXPECT_EQ(seen.calls, std::vector<std::string>{"close"});
  EXPECT_EQ(seen.dns_servers, (std::vector<std::wstring>{L"4:", L"6:"}));
  EXPECT_EQ(seen.open, 0);
  EXPECT_TRUE(guard->Remove()) << "a second removal has nothing to do";

  ASSERT_TRUE(guard->FlushResolverCache());
  EXPECT_EQ(seen.flushes, 1);
}

TEST(WindowsDnsGuard, ARefusedFilterAbortsAndClosesAndLeavesTheServersAlone) {
  auto guard = FakeGuard();
  ASSERT_TRUE(guard->SetServers(kPlan));
  seen.fail_filter_at = 5;
  vexa::Status blocked = guard->Block(kPlan);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("FwpmFilterAdd0"), std::string::npos) << blocked.error().message;
  EXPECT_FALSE(guard->Blocked());
  EXPECT_TRUE(guard->ServersSet());
  ASSERT_GE(seen.calls.size(), 2u);
  EXPECT_EQ(seen.calls[seen.calls.size() - 2], "abort");
  EXPECT_EQ(seen.calls.back(), "close");
  EXPECT_EQ(seen.open, 0);
}

// The filtering engine's service stopped: the session cannot be opened. The servers are
// set all the same, and the block goes in once the service answers again.
TEST(WindowsDnsGuard, AStoppedFilteringEngineLeavesTheServersSetAndTheBlockToRetry) {
  auto guard = FakeGuard();
  seen.open_result = 1753;  // EPT_S_NOT_REGISTERED
  ASSERT_TRUE(guard->SetServers(kPlan));
  vexa::Status blocked = guard->Block(kPlan);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("FwpmEngineOpen0"), std::string::npos) << blocked.error().message;
  EXPECT_TRUE(guard->ServersSet());
  EXPECT_FALSE(guard->Blocked());
  seen.open_result = 0;
  ASSERT_TRUE(guard->Block(kPlan));
  EXPECT_TRUE(guard->Blocked());
  EXPECT_EQ(seen.open, 1);
}

TEST(WindowsDnsGuard, DestroyingTheGuardRemovesTheBlock) {
  {
    auto guard = FakeGuard();
    ASSERT_TRUE(guard->Block(kPlan));
    ASSERT_TRUE(guard->Block(kPlan)) << "a second block replaces the first";
    EXPECT_EQ(seen.open, 1);
  }
  EXPECT_EQ(seen.open, 0);
}

// Without SetInterfaceDnsSettings (before Windows 10 2004) the servers go into the
// interface's NameServer values, for IPv4 and IPv6, and the DNS client is told its
// parameters changed (it reads those values only then), at setting and at clearing.
TEST(WindowsDnsGuard, WithoutTheDnsFunctionTheRegistryValuesServeAndTheDnsClientIsTold) {
  static wfp::Api older = kFake;
  older.SetInterfaceDnsSettings = nullptr;
  seen = Seen{};
  auto guard = MakeWindowsDnsGuard([]() -> vexa::Result<const wfp::Api*> { return &older; });
  ASSERT_TRUE(guard->SetServers(kPlan));
  auto read = [](const wchar_t* stack) {
    const std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + stack +
                             L"\\Parameters\\Interfaces\\{00000001-0002-0003-0405-060708090A0B}";
    wchar_t value[128] = {};
    DWORD size = sizeof value;
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", RRF_RT_REG_SZ, nullptr, value, &size);
    return rc == ERROR_SUCCESS ? std::wstring(value) : L"<" + std::to_wstring(rc) + L">";
  };
  EXPECT_EQ(read(L"Tcpip"), L"172.31.0.2");
  EXPECT_EQ(read(L"Tcpip6"), L"fdfe:dcba:9876::2");
  EXPECT_EQ(seen.notifications, 1);
  // Name lookups still answer once the DNS client was told (under Wine the system's
  // resolver does not read these values; the road test shows lookups through the tunnel).
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  ADDRINFOW* found = nullptr;
  EXPECT_EQ(GetAddrInfoW(L"localhost", L"80", nullptr, &found), 0);
  if (found) FreeAddrInfoW(found);
  WSACleanup();
  ASSERT_TRUE(guard->Remove());
  EXPECT_EQ(read(L"Tcpip"), L"");
  EXPECT_EQ(read(L"Tcpip6"), L"");
  EXPECT_EQ(seen.notifications, 2);
}

TEST(WindowsDnsGuard, AMissingPlatformIsAnErrorNotACrash) {
  auto guard = MakeWindowsDnsGuard(
      []() -> vexa::Result<const wfp::Api*> { return vexa::Error{"load iphlpapi.dll: not found"}; });
  vexa::Status blocked = guard->Block(kPlan);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find("iphlpapi.dll"), std::string::npos);
  EXPECT_FALSE(guard->SetServers(kPlan));
  EXPECT_FALSE(guard->Applied());
  EXPECT_FALSE(guard->FlushResolverCache());
}

// The system's own table under Wine: it has no filtering platform functions worth
// calling, but the DNS client's cache flush is bound by name, and the notification of
// the DNS client reaches the service manager (which has no DNS client service here).
TEST(WindowsDnsGuard, TheSystemsTableBindsTheDnsFunctionsByName) {
  auto api = wfp::SystemApi();
  ASSERT_TRUE(api) << api.error().message;
  EXPECT_NE((*api)->ConvertInterfaceLuidToGuid, nullptr);
  EXPECT_NE((*api)->DnsFlushResolverCache, nullptr);
  ASSERT_NE((*api)->NotifyDnsClient, nullptr);
  const DWORD notified = (*api)->NotifyDnsClient();
  EXPECT_TRUE(notified == NO_ERROR || notified == ERROR_SERVICE_DOES_NOT_EXIST) << notified;
}

}  // namespace
}  // namespace vexa::helper::tunnel

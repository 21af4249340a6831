// The Windows DNS binding against a fake table of the filtering platform's functions
// (Wine has no filtering platform): what it opens, adds and closes, what reaches the
// platform's structures, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "helper/tunnel/decisions/wfp_dns_filters.h"
#include "helper/tunnel/iphelper/dns_guard_win.h"

namespace helper::tunnel {
namespace {

// What the fake saw; one global, as the table holds plain function pointers.
struct Seen {
  std::vector<std::string> calls;
  uint32_t sessionFlags = 0;
  struct Filter {
    GUID layer;
    bool permit;
    uint8_t weight;
    std::vector<std::pair<GUID, std::string>> conditions;  // field and its value as text
  };
  std::vector<Filter> filters;
  int failFilterAt = -1;  // FwpmFilterAdd0 answers an error at this call (0-based)
  std::vector<std::wstring> dnsServers;
  int open = 0;  // engine handles open
} seen;

HANDLE const kEngine = reinterpret_cast<HANDLE>(0x5e55);
uint8_t appIdBytes[] = {'v', 'e', 'x', 'a'};
wfp::FwpByteBlob appId{sizeof appIdBytes, appIdBytes};

std::string ValueText(const wfp::FwpConditionValue0& v) {
  switch (v.type) {
    case wfp::kFwpUint16: return "u16:" + std::to_string(v.uint16);
    case wfp::kFwpUint32: return "u32:" + std::to_string(v.uint32);
    case wfp::kFwpUint64: return "u64:" + std::to_string(*v.uint64);
    case wfp::kFwpByteBlobType: return "blob:" + std::string(reinterpret_cast<char*>(v.byteBlob->data), v.byteBlob->size);
    default: return "?";
  }
}

const wfp::Api kFake = {
    [](const wchar_t*, UINT32, void*, const wfp::FwpmSession0* s, HANDLE* h) -> DWORD {
      seen.calls.push_back("open");
      seen.sessionFlags = s->flags;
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
      if (int(seen.filters.size()) == seen.failFilterAt) return seen.calls.push_back("filter refused"), 5;
      seen.calls.push_back("filter");
      Seen::Filter out{f->layerKey, f->action.type == wfp::kFwpActionPermit, f->weight.uint8, {}};
      for (uint32_t i = 0; i < f->numFilterConditions; ++i)
        out.conditions.push_back({f->filterCondition[i].fieldKey, ValueText(f->filterCondition[i].conditionValue)});
      seen.filters.push_back(out);
      *id = seen.filters.size();
      return 0;
    },
    [](const wchar_t*, wfp::FwpByteBlob** blob) -> DWORD {
      *blob = &appId;
      return 0;
    },
    [](void** p) { *p = nullptr; },
    [](GUID, const wfp::DnsInterfaceSettings* s) -> DWORD {
      seen.dnsServers.push_back(std::wstring((s->Flags & wfp::kDnsSettingIpv6) ? L"6:" : L"4:") + s->NameServer);
      return 0;
    },
    [](const uint64_t*, GUID* g) -> DWORD {
      *g = GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
      return 0;
    },
};

std::unique_ptr<DnsGuard> FakeGuard() {
  seen = Seen{};
  return MakeWindowsDnsGuard([]() -> vexa::Result<const wfp::Api*> { return &kFake; });
}

const DnsGuardPlan kPlan{"Vexa", 12, 0x0006000000120000ULL, {"172.31.0.2", "fdfe:dcba:9876::2"}};

TEST(WindowsDnsGuard, AppliesTheBlockInOneDynamicSessionAndSetsTheServers) {
  auto guard = FakeGuard();
  ASSERT_TRUE(guard->Apply(kPlan));
  EXPECT_TRUE(guard->applied());
  EXPECT_EQ(seen.sessionFlags, kWfpSessionFlagDynamic);
  ASSERT_GE(seen.calls.size(), 4u);
  EXPECT_EQ(seen.calls[0], "open");
  EXPECT_EQ(seen.calls[1], "begin");
  EXPECT_EQ(seen.calls[2], "sublayer weight 65535");
  EXPECT_EQ(seen.calls.back(), "commit");
  ASSERT_EQ(seen.filters.size(), 8u);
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
  EXPECT_TRUE(std::memcmp(&seen.filters[7].layer, &wfp::kLayerAleAuthConnectV6, sizeof(GUID)) == 0);
  EXPECT_EQ(seen.dnsServers, (std::vector<std::wstring>{L"4:172.31.0.2", L"6:fdfe:dcba:9876::2"}));

  // Teardown: the servers are cleared and the session's handle closed (its filters go).
  seen.calls.clear();
  seen.dnsServers.clear();
  ASSERT_TRUE(guard->Remove());
  EXPECT_FALSE(guard->applied());
  EXPECT_EQ(seen.calls, std::vector<std::string>{"close"});
  EXPECT_EQ(seen.dnsServers, (std::vector<std::wstring>{L"4:", L"6:"}));
  EXPECT_EQ(seen.open, 0);
  EXPECT_TRUE(guard->Remove()) << "a second removal has nothing to do";
}

TEST(WindowsDnsGuard, ARefusedFilterAbortsClosesAndSetsNoServers) {
  auto guard = FakeGuard();
  seen.failFilterAt = 5;
  vexa::Status applied = guard->Apply(kPlan);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().message.find("FwpmFilterAdd0"), std::string::npos) << applied.error().message;
  EXPECT_FALSE(guard->applied());
  ASSERT_GE(seen.calls.size(), 2u);
  EXPECT_EQ(seen.calls[seen.calls.size() - 2], "abort");
  EXPECT_EQ(seen.calls.back(), "close");
  EXPECT_EQ(seen.open, 0);
  EXPECT_TRUE(seen.dnsServers.empty());
}

TEST(WindowsDnsGuard, DestroyingTheGuardRemovesTheBlock) {
  {
    auto guard = FakeGuard();
    ASSERT_TRUE(guard->Apply(kPlan));
    EXPECT_EQ(seen.open, 1);
  }
  EXPECT_EQ(seen.open, 0);
}

// Without SetInterfaceDnsSettings (before Windows 10 2004) the servers go into the
// interface's NameServer values, for IPv4 and IPv6, and are cleared at teardown.
TEST(WindowsDnsGuard, WithoutTheDnsFunctionTheRegistryValuesServe) {
  static wfp::Api older = kFake;
  older.SetInterfaceDnsSettings = nullptr;
  seen = Seen{};
  auto guard = MakeWindowsDnsGuard([]() -> vexa::Result<const wfp::Api*> { return &older; });
  ASSERT_TRUE(guard->Apply(kPlan));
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
  ASSERT_TRUE(guard->Remove());
  EXPECT_EQ(read(L"Tcpip"), L"");
  EXPECT_EQ(read(L"Tcpip6"), L"");
}

TEST(WindowsDnsGuard, AMissingPlatformIsAnErrorNotACrash) {
  auto guard = MakeWindowsDnsGuard([]() -> vexa::Result<const wfp::Api*> {
    return vexa::Error{"load fwpuclnt.dll: not found"};
  });
  vexa::Status applied = guard->Apply(kPlan);
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().message.find("fwpuclnt.dll"), std::string::npos);
  EXPECT_FALSE(guard->applied());
}

}  // namespace
}  // namespace helper::tunnel

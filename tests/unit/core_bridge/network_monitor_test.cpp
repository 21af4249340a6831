#include "host/core_bridge/network_change_monitor.h"
#include "host/core_bridge/primary_interface.h"

#include <gtest/gtest.h>

#include <deque>

namespace vexa::core_bridge {
namespace {

// Threads become queued work the test runs in order; sleeping advances a fake clock.
struct FakeSystem {
  std::deque<std::function<void()>> spawned;
  std::chrono::milliseconds now{0};
  std::vector<std::chrono::milliseconds> notifications;  // fake time of each notification
  uint32_t primary = 7;
  bool started = true;
  bool has_export = true;
  bool can_spawn = true;

  NetworkMonitorHooks Hooks() {
    return {
        [this](std::function<void()> work) {
          if (!can_spawn) return false;
          spawned.push_back(std::move(work));
          return true;
        },
        [this](std::chrono::milliseconds d) { now += d; },
        [this] { return started; },
        [this] { return has_export; },
        [this] { return primary; },
        [this] { notifications.push_back(now); },
    };
  }
  void RunThreads() {
    while (!spawned.empty()) {
      auto work = std::move(spawned.front());
      spawned.pop_front();
      work();
    }
  }
};

TEST(NetworkMonitorTest, BurstOfChangesGivesOneNotification) {
  FakeSystem sys;
  NetworkChangeMonitor monitor(sys.Hooks());
  for (int i = 0; i < 10; ++i) monitor.OnInterfaceChange();  // ten changes within 200 ms
  EXPECT_EQ(sys.spawned.size(), 10u);                        // one debounce thread each, callback never waits
  sys.RunThreads();
  ASSERT_EQ(sys.notifications.size(), 1u);
  EXPECT_EQ(monitor.last_notified().Get(), 7u);
}

TEST(NetworkMonitorTest, SameInterfaceIsNotNotifiedTwiceButAMoveIs) {
  FakeSystem sys;
  NetworkChangeMonitor monitor(sys.Hooks());
  monitor.OnInterfaceChange();
  sys.RunThreads();
  monitor.OnInterfaceChange();  // adapter dropped and came back with the same index
  sys.RunThreads();
  EXPECT_EQ(sys.notifications.size(), 1u);
  sys.primary = 12;  // default route moved from Wi-Fi to Ethernet
  monitor.OnInterfaceChange();
  sys.RunThreads();
  EXPECT_EQ(sys.notifications.size(), 2u);
  EXPECT_EQ(monitor.last_notified().Get(), 12u);
}

TEST(NetworkMonitorTest, NoInterfaceFoundNotifiesEveryTimeAndKeepsTheStoredOne) {
  FakeSystem sys;
  NetworkChangeMonitor monitor(sys.Hooks());
  monitor.OnInterfaceChange();
  sys.RunThreads();
  sys.primary = 0;
  for (int i = 0; i < 3; ++i) {
    monitor.OnInterfaceChange();
    sys.RunThreads();
  }
  EXPECT_EQ(sys.notifications.size(), 4u);
  EXPECT_EQ(monitor.last_notified().Get(), 7u);
}

TEST(NetworkMonitorTest, ChannelReportedInterfaceSuppressesTheNextSameChange) {
  FakeSystem sys;
  NetworkChangeMonitor monitor(sys.Hooks());
  monitor.last_notified().Remember(7);
  monitor.OnInterfaceChange();
  sys.RunThreads();
  EXPECT_TRUE(sys.notifications.empty());
}

TEST(NetworkMonitorTest, NothingReachesACoreThatIsNotReady) {
  for (auto [started, has_export] : {std::pair{false, true}, std::pair{true, false}}) {
    FakeSystem sys;
    sys.started = started;
    sys.has_export = has_export;
    NetworkChangeMonitor monitor(sys.Hooks());
    monitor.OnInterfaceChange();
    sys.RunThreads();
    EXPECT_TRUE(sys.notifications.empty());
    EXPECT_FALSE(monitor.last_notified().Get().has_value());
  }
}

TEST(NetworkMonitorTest, ConnectFollowUpNotifiesAfter300msWithoutComparing) {
  FakeSystem sys;
  NetworkChangeMonitor monitor(sys.Hooks());
  monitor.last_notified().Remember(7);  // same interface as the current one
  monitor.StartConnectFollowUp();
  sys.RunThreads();
  ASSERT_EQ(sys.notifications.size(), 1u);
  EXPECT_EQ(sys.notifications[0], std::chrono::milliseconds(300));
  EXPECT_EQ(monitor.last_notified().Get(), 7u);
  sys.started = false;
  monitor.StartConnectFollowUp();
  sys.RunThreads();
  EXPECT_EQ(sys.notifications.size(), 1u);
}

TEST(NetworkMonitorTest, ChangesDroppedWhenNoThreadStarts) {
  FakeSystem sys;
  sys.can_spawn = false;
  NetworkChangeMonitor monitor(sys.Hooks());
  monitor.OnInterfaceChange();
  monitor.StartConnectFollowUp();
  EXPECT_EQ(monitor.generation(), 1u);
  EXPECT_TRUE(sys.notifications.empty());
}

TEST(PrimaryInterfaceTest, VirtualAdapterNames) {
  for (const wchar_t* name :
       {L"vEthernet (WSL)", L"Docker NAT", L"Hyper-V Virtual Ethernet", L"VMware Network Adapter", L"Default Switch",
        L"Teredo Tunneling Pseudo-Interface", L"TAP-Windows Adapter V9", L"Vexa Tunnel", L"wintun"}) {
    EXPECT_TRUE(IsVirtualAdapterName(name)) << name;
  }
  for (const wchar_t* name : {L"Ethernet", L"Wi-Fi", L"WLAN 2", L"以太网", L""}) {
    EXPECT_FALSE(IsVirtualAdapterName(name)) << name;
  }
}

TEST(PrimaryInterfaceTest, PicksTheFirstRealAdapterOwningTheLocalAddress) {
  const uint32_t local = 0xC0A80105;  // 192.168.1.5
  std::vector<AdapterSummary> adapters{
      {1, kSoftwareLoopbackType, L"Loopback Pseudo-Interface 1", {local}},
      {4, 6, L"TAP-Windows Adapter", {local}},
      {9, 71, std::nullopt, {0x0A000001, local}},  // no friendly name: not skipped
      {12, 6, L"Ethernet", {local}},
  };
  EXPECT_EQ(PickPrimaryInterface(local, adapters), 9u);
  EXPECT_EQ(PickPrimaryInterface(0xC0A80106, adapters), std::nullopt);
  // Only a tunnel carries the route: not found.
  std::vector<AdapterSummary> tunnel_only{{4, 6, L"Vexa Tunnel", {local}}};
  EXPECT_EQ(PickPrimaryInterface(local, tunnel_only), std::nullopt);
  for (uint32_t unusable : {0u, 0x7F000001u, 0xA9FE0001u}) {
    std::vector<AdapterSummary> owning{{5, 6, L"Ethernet", {unusable}}};
    EXPECT_EQ(PickPrimaryInterface(unusable, owning), std::nullopt);
  }
}

// In tunnel mode the route probe lands on the product's own adapter; the physical one
// behind it must still be found, so that a move from Wi-Fi to Ethernet is noticed.
TEST(PrimaryInterfaceTest, SkipsTheProductsAndEveryWintunAdapter) {
  const uint32_t local = 0xAC1F0001;  // the tunnel's 172.31.0.1, also on the physical adapter here
  for (const wchar_t* name : {L"Vexa", L"Vexa 2", L"Vexa 8"}) {
    std::vector<AdapterSummary> adapters{{30, 53, name, {local}}, {7, 71, L"Wi-Fi", {local}}};
    EXPECT_EQ(PickPrimaryInterface(local, adapters), 7u) << name;
  }
  std::vector<AdapterSummary> wintun{{31, 53, L"office", {local}, L"Wintun Userspace Tunnel"},
                                     {8, 6, L"Ethernet", {local}, L"Realtek PCIe GbE Family Controller"}};
  EXPECT_EQ(PickPrimaryInterface(local, wintun), 8u);

  struct Case {
    std::optional<std::wstring> name, description;
    bool tunnel;
  };
  const Case cases[] = {
      {L"Vexa", std::nullopt, true},
      {L"Vexa 5", L"anything", true},
      {L"Vexa 9", std::nullopt, false},  // the service never names one so
      {L"vexa", std::nullopt, false},
      {L"Vexa 1", std::nullopt, false},
      {L"Ethernet", L"WINTUN Userspace Tunnel", true},
      {std::nullopt, L"Wintun Userspace Tunnel", true},
      {L"Ethernet", L"Intel(R) Ethernet Connection", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsTunnelAdapter(c.name, c.description), c.tunnel) << c.name.value_or(L"-").size();
}

}  // namespace
}  // namespace vexa::core_bridge

// The Wintun device's packets, over a driver of the test's own with rings in memory:
// received packets reach the stack where they lie in the ring and go back to it only
// after the stack has taken them, in the order they came; packets built in place are
// what the driver sends; a full send ring loses nothing, up to the backlog's bound.
#include <windows.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <vector>

#include "engine/link/wintun_device_win.h"

namespace vexa::engine {
namespace {

struct RingDriver {
  HANDLE read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::mutex mu;
  std::deque<std::vector<BYTE>> incoming;  // waiting in the receive ring
  std::deque<std::vector<BYTE>> taken;     // handed out, the bytes stay where they are
  std::vector<const BYTE*> released;
  std::vector<std::vector<BYTE>> allocated;  // the send ring's slots
  std::vector<std::vector<BYTE>> sent;
  std::atomic<bool> send_ring_full{false};
  ~RingDriver() { CloseHandle(read_event); }

  size_t Outstanding() {
    std::lock_guard lock(mu);
    return taken.size() - released.size();
  }
};
RingDriver* g_ring = nullptr;

wintun::AdapterHandle WINAPI RingCreateAdapter(LPCWSTR, LPCWSTR, const GUID*) {
  return reinterpret_cast<wintun::AdapterHandle>(1);
}
wintun::AdapterHandle WINAPI RingOpenAdapter(LPCWSTR) { return nullptr; }
void WINAPI RingCloseAdapter(wintun::AdapterHandle) {}
void WINAPI RingGetAdapterLUID(wintun::AdapterHandle, ULONG64* luid) { *luid = 0; }
wintun::SessionHandle WINAPI RingStartSession(wintun::AdapterHandle, DWORD) {
  return reinterpret_cast<wintun::SessionHandle>(2);
}
void WINAPI RingEndSession(wintun::SessionHandle) {}
HANDLE WINAPI RingGetReadWaitEvent(wintun::SessionHandle) { return g_ring->read_event; }
BYTE* WINAPI RingReceivePacket(wintun::SessionHandle, DWORD* size) {
  std::lock_guard lock(g_ring->mu);
  if (g_ring->incoming.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  g_ring->taken.push_back(std::move(g_ring->incoming.front()));
  g_ring->incoming.pop_front();
  *size = DWORD(g_ring->taken.back().size());
  return g_ring->taken.back().data();
}
void WINAPI RingReleaseReceivePacket(wintun::SessionHandle, const BYTE* packet) {
  std::lock_guard lock(g_ring->mu);
  g_ring->released.push_back(packet);
}
BYTE* WINAPI RingAllocateSendPacket(wintun::SessionHandle, DWORD size) {
  if (g_ring->send_ring_full.load()) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  g_ring->allocated.emplace_back(size);
  return g_ring->allocated.back().data();
}
void WINAPI RingSendPacket(wintun::SessionHandle, const BYTE* packet) {
  for (auto& slot : g_ring->allocated)
    if (slot.data() == packet) g_ring->sent.push_back(slot);
}

constexpr wintun::Api kRingApi{RingCreateAdapter,      RingOpenAdapter,   RingCloseAdapter,
                               RingGetAdapterLUID,     RingStartSession,  RingEndSession,
                               RingGetReadWaitEvent,   RingReceivePacket, RingReleaseReceivePacket,
                               RingAllocateSendPacket, RingSendPacket};

TEST(WintunDeviceData, PacketsComeFromTheRingAndGoBackAfterTheStackTookThem) {
  RingDriver driver;
  g_ring = &driver;
  auto device = OpenWintunDevice(kRingApi, {"Vexa", 1500});
  ASSERT_TRUE(device) << device.error().message;
  asio::io_context io;
  std::vector<std::vector<uint8_t>> got;
  std::vector<const uint8_t*> where;
  size_t unreleased_while_delivered = 0;
  int batches = 0;
  (*device)->Start(io, DeviceCallbacks{
                           [&](std::span<const uint8_t> p, bool trusted) {
                             EXPECT_FALSE(trusted);
                             got.emplace_back(p.begin(), p.end());
                             where.push_back(p.data());
                             unreleased_while_delivered = std::max(unreleased_while_delivered, driver.Outstanding());
                           },
                           [&] { ++batches; },
                           [](const vexa::Error& e) { ADD_FAILURE() << e.message; },
                       });
  {
    std::lock_guard lock(driver.mu);
    for (BYTE b : {1, 2, 3}) driver.incoming.push_back(std::vector<BYTE>(40 + b, b));
  }
  SetEvent(driver.read_event);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GE(batches, 1);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], std::vector<uint8_t>(41 + i, uint8_t(1 + i)));
  EXPECT_EQ(unreleased_while_delivered, 3u)
      << "packets were copied out of the ring, or released before the stack had them";
  while (driver.Outstanding() && std::chrono::steady_clock::now() < deadline) Sleep(1);
  {
    std::lock_guard lock(driver.mu);
    ASSERT_EQ(driver.released.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(driver.released[i], where[i]) << "released out of order";
  }

  ASSERT_TRUE((*device)->sends_in_place());
  std::span<uint8_t> room = (*device)->AllocateInPlace(5);
  ASSERT_EQ(room.size(), 5u);
  for (size_t i = 0; i < room.size(); ++i) room[i] = uint8_t(0x70 + i);
  (*device)->SendInPlace(room);
  ASSERT_EQ(driver.sent.size(), 1u);
  EXPECT_EQ(driver.sent[0], (std::vector<BYTE>{0x70, 0x71, 0x72, 0x73, 0x74}));

  (*device)->Stop();
  device->reset();
  g_ring = nullptr;
}

// The send ring full (the system not draining it): packets are held in order and sent
// once it has room, the device says it is congested meanwhile and tells the stack when
// it drained; only beyond the backlog's bound are packets dropped, and counted.
TEST(WintunDeviceData, FullSendRingHoldsPacketsAndSendsThemInOrderLater) {
  RingDriver driver;
  g_ring = &driver;
  auto device = OpenWintunDevice(kRingApi, {"Vexa", 1500});
  ASSERT_TRUE(device) << device.error().message;
  PacketDevice& dev = **device;
  asio::io_context io;
  int drained = 0;
  dev.Start(
      io, DeviceCallbacks{[](std::span<const uint8_t>, bool) {}, [] {}, [](const vexa::Error&) {}, [&] { ++drained; }});
  auto send = [&](BYTE fill, size_t size) {
    std::span<uint8_t> room = dev.AllocateInPlace(size);
    if (room.empty()) return false;
    std::fill(room.begin(), room.end(), fill);
    dev.SendInPlace(room);
    return true;
  };
  driver.send_ring_full = true;
  ASSERT_TRUE(send(1, 40)) << "a full ring still takes the packet";
  ASSERT_TRUE(send(2, 60));
  EXPECT_TRUE(driver.sent.empty());
  EXPECT_TRUE(dev.congested());
  io.poll();
  EXPECT_TRUE(driver.sent.empty()) << "nothing leaves while the ring is full";
  driver.send_ring_full = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (drained == 0 && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_EQ(drained, 1) << "the stack was never told the ring has room";
  ASSERT_EQ(driver.sent.size(), 2u);
  EXPECT_EQ(driver.sent[0], std::vector<BYTE>(40, 1));
  EXPECT_EQ(driver.sent[1], std::vector<BYTE>(60, 2));
  EXPECT_FALSE(dev.congested());
  EXPECT_EQ(dev.send_drops(), 0u);
  ASSERT_TRUE(send(3, 20));
  ASSERT_EQ(driver.sent.size(), 3u) << "with room, a packet goes straight into the ring";

  // Beyond the backlog's bound (half the ring) packets are dropped and counted.
  driver.send_ring_full = true;
  size_t held = 0;
  while (send(4, 9000)) ++held;
  EXPECT_GE(held * 9000, size_t(wintun::kRingCapacity / 2) - 9000);
  EXPECT_EQ(dev.send_drops(), 1u);
  dev.Stop();
  device->reset();
  g_ring = nullptr;
}

}  // namespace
}  // namespace vexa::engine

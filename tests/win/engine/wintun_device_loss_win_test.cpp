// The Wintun device under a running engine, over a driver of the test's own: when the
// session ends (the adapter went away) or the ring fails, the engine stops with that
// reason, releases the session and the adapter, and a new Start brings a new session.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/engine.h"
#include "engine/link/wintun_device_win.h"

namespace vexa::engine {
namespace {

// The driver: one adapter and one session at a time, a receive ring that stays empty
// until `receive_error` says otherwise.
struct FakeDriver {
  // An auto-reset event (second argument FALSE): each SetEvent wakes one wait on the read event
  // and then clears itself. It is closed in the destructor, so it lives exactly as long as the
  // fixture.
  HANDLE read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // ReceivePacket hands this value to SetLastError with a null packet. ERROR_NO_MORE_ITEMS means
  // an empty ring; the test switches it to an ending or failing error just before setting the
  // event.
  std::atomic<DWORD> receive_error{ERROR_NO_MORE_ITEMS};
  // Raised by CreateAdapter and StartSession, lowered by CloseAdapter and EndSession; the test
  // expects one session while running and zero of both after Stop.
  std::atomic<int> adapters{0};
  std::atomic<int> sessions{0};
  ~FakeDriver() { CloseHandle(read_event); }
};
// The table's functions take no context argument, so they reach the driver through this pointer,
// which is only set between SetUp and TearDown.
FakeDriver* g_driver = nullptr;

// Returns a fixed non-null handle; none of these functions reads through it.
wintun::AdapterHandle WINAPI CreateAdapter(LPCWSTR, LPCWSTR, const GUID*) {
  ++g_driver->adapters;
  return reinterpret_cast<wintun::AdapterHandle>(1);
}
// No existing adapter is ever found, so the device has to create one.
wintun::AdapterHandle WINAPI OpenAdapter(LPCWSTR) { return nullptr; }
void WINAPI CloseAdapter(wintun::AdapterHandle) { --g_driver->adapters; }
void WINAPI GetAdapterLUID(wintun::AdapterHandle, ULONG64* luid) { *luid = 0; }
wintun::SessionHandle WINAPI StartSession(wintun::AdapterHandle, DWORD) {
  ++g_driver->sessions;
  return reinterpret_cast<wintun::SessionHandle>(2);
}
void WINAPI EndSession(wintun::SessionHandle) { --g_driver->sessions; }
HANDLE WINAPI GetReadWaitEvent(wintun::SessionHandle) { return g_driver->read_event; }
// Always returns null, so no packet ever arrives and each receive ends with the error set in
// receive_error.
BYTE* WINAPI ReceivePacket(wintun::SessionHandle, DWORD*) {
  SetLastError(g_driver->receive_error);
  return nullptr;
}
void WINAPI ReleaseReceivePacket(wintun::SessionHandle, const BYTE*) {}
// Every send allocation fails with ERROR_BUFFER_OVERFLOW, so sending never gets a buffer.
BYTE* WINAPI AllocateSendPacket(wintun::SessionHandle, DWORD) {
  SetLastError(ERROR_BUFFER_OVERFLOW);
  return nullptr;
}
void WINAPI SendPacket(wintun::SessionHandle, const BYTE*) {}

// Positional aggregate initialisation: the order must match the fields of wintun::Api.
constexpr wintun::Api kFakeApi{CreateAdapter,        OpenAdapter,        CloseAdapter,     GetAdapterLUID,
                               StartSession,         EndSession,         GetReadWaitEvent, ReceivePacket,
                               ReleaseReceivePacket, AllocateSendPacket, SendPacket};

class WintunDeviceLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    g_driver = &driver_;
    // The hook can run on the engine's threads, so lines are appended under mu_ and AwaitLine is
    // woken on each one.
    SetLogHook([this](LogLevel, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
    config_.device = "Vexa";
    config_.proxy.endpoint = {*IpAddress::Parse("127.0.0.1"), 7897};
    config_.mtu = 9000;
    config_.log_level = LogLevel::kError;
  }
  void TearDown() override {
    SetLogHook({});
    g_driver = nullptr;
  }
  // Waits for a log line containing `text`.
  bool AwaitLine(const std::string& text) {
    std::unique_lock lock(mu_);
    // Rescans every line on each wake; gives false after 10 seconds without a match.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }

  FakeDriver driver_;
  EngineConfig config_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(WintunDeviceLoss, EndedSessionOrFailedRingStopsTheEngineWithTheReason) {
  struct Case {
    DWORD error;
    const char* reason;
  } cases[] = {
      {ERROR_HANDLE_EOF, "wintun session ended"},
      {ERROR_INVALID_DATA, "receive packet: "},
  };
  // Each Start opens the device through kFakeApi, so sessions and adapters go through the driver
  // above.
  Engine engine([](const DeviceOptions& options) { return OpenWintunDevice(kFakeApi, options); });
  engine.Insert(config_);
  // One engine serves both cases, so the second case also shows that a Start after a loss brings a
  // new session.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    {
      std::lock_guard lock(mu_);
      // Without clearing, the first case's loss line would satisfy the second case's AwaitLine at
      // once.
      lines_.clear();
    }
    // Reset before Start so the new session's ring reads empty and the engine keeps running.
    driver_.receive_error = ERROR_NO_MORE_ITEMS;
    engine.Start();
    ASSERT_TRUE(engine.Running());
    EXPECT_FALSE(engine.LastError());
    EXPECT_EQ(driver_.sessions, 1);

    // The error is set before the event, so the receive that the event wakes already sees it.
    driver_.receive_error = c.error;
    SetEvent(driver_.read_event);
    ASSERT_TRUE(AwaitLine("[vexatun] device Vexa lost: ")) << "the engine never reported the loss";
    EXPECT_FALSE(engine.Running());
    ASSERT_TRUE(engine.LastError());
    // rfind with position 0 is a prefix test; for ERROR_INVALID_DATA the message is "receive
    // packet: " followed by more text.
    EXPECT_EQ(engine.LastError()->message.rfind(c.reason, 0), 0u) << engine.LastError()->message;

    engine.Stop();
    // Stop after a loss still ends the session and closes the adapter, bringing both counts back
    // to zero.
    EXPECT_EQ(driver_.sessions, 0);
    EXPECT_EQ(driver_.adapters, 0) << "closing the adapter removes it";
  }
}

}  // namespace
}  // namespace vexa::engine

// The engine lifecycle with real TUN devices, the real engine and the service's tunnel
// networking, inside a network namespace of the test's own: a leftover device of the
// first name moves the attempt to the second name, the engine started there becomes
// ready with the picked addresses, and teardown removes its device again; a device
// deleted under the engine is reported, and the next set-up brings a new one.
#include <net/if.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/logging/log.h"
#include "helper/runtime_files/data_dir_accessors.h"
#include "helper/tunnel/lifecycle/system_tunnel.h"
#include "tests/e2e/tunnel/netns_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace runtime_files = vexa::helper::runtime_files;
using vexa::helper::tunnel::testing::HeldTun;
using vexa::helper::tunnel::testing::Sh;

class EngineLifecycleNetns : public vexa::helper::tunnel::testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The service's data directory (the core's port) lives in a folder of the test's own.
    temp_ = fs::temp_directory_path() / ("vexa-engine-lifecycle-" + std::to_string(::getpid()));
    fs::create_directories(temp_);
    ::setenv("ProgramData", temp_.c_str(), 1);
    previous_ = vexa::helper::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    sink_set_ = true;
  }

  void TearDown() override {
    if (sink_set_) vexa::helper::SetLogSink(previous_);
    if (!temp_.empty()) {
      std::error_code ignored;
      fs::remove_all(temp_, ignored);
    }
    NetnsTest::TearDown();
  }

  bool Logged(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::string Log() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  static bool Exists(const char* ifname) { return if_nametoindex(ifname) != 0; }
  // The core's port as the service reads it; nothing listens there, the engine only
  // takes it as its proxy's address.
  static uint16_t CorePort() { return static_cast<uint16_t>(runtime_files::ReadDataDir(vexa::helper::LogLine).port); }

  fs::path temp_;
  vexa::helper::LogSink previous_;
  bool sink_set_ = false;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(EngineLifecycleNetns, LeftoverDeviceMovesToTheSecondNameWhichComesUpAndGoesAway) {
  HeldTun leftover("Vexa");
  ASSERT_TRUE(leftover.Ok());

  vexa::helper::tunnel::SystemTunnel system;
  auto& lifecycle = system.Lifecycle();
  ASSERT_TRUE(lifecycle.setupTUNEngine(CorePort())) << Log();

  EXPECT_EQ(lifecycle.engineKey().device, "Vexa 2");
  EXPECT_TRUE(Logged("TUN Vexa in use (attempt 1/8), trying another device name")) << Log();
  EXPECT_TRUE(Logged("TUN engine started on Vexa 2 (v4=" + lifecycle.tunIPv4())) << Log();
  EXPECT_FALSE(Logged("attempt 2/8")) << Log();

  // The engine's device carries the picked address and is up.
  ASSERT_TRUE(Exists("Vexa-2"));
  EXPECT_EQ(Sh("ip -4 addr show dev Vexa-2 | grep -q 'inet " + lifecycle.tunIPv4() + "/'"), 0);
  EXPECT_EQ(Sh("ip link show dev Vexa-2 | grep -q 'UP'"), 0);
  EXPECT_TRUE(lifecycle.tunAcceptableReady());

  lifecycle.teardownTUNEngine();
  EXPECT_TRUE(Logged("TUN engine stopped"));
  EXPECT_FALSE(Exists("Vexa-2")) << "teardown removes the engine's device";
  EXPECT_TRUE(Exists("Vexa")) << "the foreign device is left alone";
  EXPECT_FALSE(lifecycle.tunAcceptableReady());

  // The first name is usable again once its holder lets go.
  leftover.Close();
  ASSERT_TRUE(lifecycle.setupTUNEngine(CorePort())) << Log();
  EXPECT_EQ(lifecycle.engineKey().device, "Vexa");
  EXPECT_TRUE(Exists("Vexa"));
  lifecycle.teardownTUNEngine();
  EXPECT_FALSE(Exists("Vexa"));
}

TEST_F(EngineLifecycleNetns, DeletedDeviceIsReportedAndTheNextSetUpBringsANewOne) {
  vexa::helper::tunnel::SystemTunnel system;
  auto& lifecycle = system.Lifecycle();
  ASSERT_TRUE(lifecycle.setupTUNEngine(CorePort())) << Log();
  EXPECT_FALSE(lifecycle.EngineFailure()) << "a running engine reports nothing";
  const unsigned before = if_nametoindex("Vexa");
  ASSERT_NE(before, 0u);

  ASSERT_EQ(Sh("ip link del Vexa"), 0);
  // The engine learns it from its own descriptor; nothing announces it to the test.
  std::optional<vexa::Error> failure;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(failure = lifecycle.EngineFailure()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(failure) << "the engine never noticed that its device is gone";
  EXPECT_NE(failure->message.find("tun "), std::string::npos) << failure->message;

  lifecycle.teardownTUNEngine();
  EXPECT_FALSE(lifecycle.EngineFailure()) << "a stopped engine reports nothing";
  ASSERT_TRUE(lifecycle.setupTUNEngine(CorePort())) << Log();
  EXPECT_EQ(lifecycle.engineKey().device, "Vexa");
  EXPECT_NE(if_nametoindex("Vexa"), 0u);
  EXPECT_NE(if_nametoindex("Vexa"), before) << "a new device, not the old one";
  EXPECT_TRUE(lifecycle.tunAcceptableReady());
  lifecycle.teardownTUNEngine();
}

}  // namespace

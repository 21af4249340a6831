// The engine's typed settings: what Start accepts, and what it refuses before it opens
// a device (the failure is logged and kept as LastError; the process goes on).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/engine.h"
#include "tests/unit/engine/fake_device.h"

namespace vexa::engine {
namespace {

// A configuration that Start accepts: a device name, a loopback proxy endpoint and silent logging.
// Each case below changes one field of it. The unchecked `*` is given only a literal that parses.
EngineConfig Good() {
  EngineConfig c;
  c.device = "fake0";
  c.proxy.endpoint = {*IpAddress::Parse("127.0.0.1"), 1080};
  c.log_level = LogLevel::kSilent;
  return c;
}

// Every case runs on a fresh Engine. A null error means Start must run and open the device exactly
// once. Otherwise the engine must stay stopped, open nothing, and leave a LastError whose message
// contains the case's text.
TEST(EngineConfig, SettingsOutOfRangeAreRefusedBeforeTheDeviceOpens) {
  struct Case {
    const char* what;
    std::function<void(EngineConfig&)> change;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"the defaults with a proxy", [](EngineConfig&) {}, nullptr},
      {"credentials at their limits",
       [](EngineConfig& c) {
         // 255 bytes each is the longest user name and password accepted; the 256-byte cases below
         // are refused.
         c.proxy.credentials = ProxyCredentials{std::string(255, 'u'), std::string(255, 'p')};
       },
       nullptr},
      {"a user without a password",
       [](EngineConfig& c) {
         c.proxy.credentials = ProxyCredentials{"user", ""};
       },
       nullptr},
      {"buffers and budget at their limits",
       [](EngineConfig& c) {
         c.tcp_send_buffer = 16384;
         c.tcp_receive_buffer = 256u << 20;
         // A budget of 0 passes, while one byte under 1 MiB is refused with "queue budget".
         c.queue_budget = 0;
       },
       nullptr},
      {"no device", [](EngineConfig& c) { c.device.clear(); }, "no device name"},
      {"no proxy port", [](EngineConfig& c) { c.proxy.endpoint.port = 0; }, "no proxy port"},
      {"an empty user name",
       [](EngineConfig& c) {
         c.proxy.credentials = ProxyCredentials{"", "secret"};
       },
       "proxy credentials"},
      {"a user name too long",
       [](EngineConfig& c) {
         c.proxy.credentials = ProxyCredentials{std::string(256, 'u'), ""};
       },
       "proxy credentials"},
      {"a password too long",
       [](EngineConfig& c) {
         c.proxy.credentials = ProxyCredentials{"u", std::string(256, 'p')};
       },
       "proxy credentials"},
      {"a send buffer too small", [](EngineConfig& c) { c.tcp_send_buffer = 16383; }, "tcp buffer sizes"},
      {"a receive buffer too large", [](EngineConfig& c) { c.tcp_receive_buffer = (256u << 20) + 1; },
       "tcp buffer sizes"},
      {"a budget below 1 MiB", [](EngineConfig& c) { c.queue_budget = (1u << 20) - 1; }, "queue budget"},
      {"an MTU below IPv6's", [](EngineConfig& c) { c.mtu = 1279; }, "mtu 1279"},
  };
  for (const auto& c : cases) {
    int opened = 0;
    // The factory only counts its calls, so `opened` shows whether Start got as far as opening the
    // device.
    Engine engine([&](const DeviceOptions&) -> vexa::Result<std::unique_ptr<PacketDevice>> {
      ++opened;
      return std::unique_ptr<PacketDevice>(std::make_unique<test_support::FakeDevice>());
    });
    EngineConfig config = Good();
    c.change(config);
    engine.Insert(config);
    engine.Start();
    if (!c.error) {
      // value_or keeps this failure message printable when no error was recorded.
      EXPECT_TRUE(engine.Running()) << c.what << ": " << engine.LastError().value_or(vexa::Error{}).message;
      EXPECT_EQ(opened, 1) << c.what;
    } else {
      EXPECT_FALSE(engine.Running()) << c.what;
      EXPECT_EQ(opened, 0) << c.what;
      // ASSERT ends the test here, so the next line never dereferences an empty LastError.
      ASSERT_TRUE(engine.LastError()) << c.what;
      EXPECT_NE(engine.LastError()->message.find(c.error), std::string::npos)
          << c.what << ": " << engine.LastError()->message;
    }
    // Stop is called whether or not Start left the engine running.
    engine.Stop();
  }
}

}  // namespace
}  // namespace vexa::engine

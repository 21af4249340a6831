// The engine on Windows without a usable driver: Start must fail softly (logged, engine
// stopped, process alive) so the service treats it as an engine that never got ready.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/base/log.h"
#include "engine/engine.h"

namespace vexa::engine {
namespace {

TEST(EngineStartWin, MissingDriverFailsSoftlyWithTheReasonLogged) {
  std::vector<std::string> lines;
  std::mutex mu;
  SetLogHook([&](LogLevel, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Engine engine;
  EngineConfig config;
  config.device = "Vexa 2";  // a name with a blank is accepted
  config.proxy.endpoint = {*IpAddress::Parse("127.0.0.1"), 7897};
  config.mtu = 9000;
  config.log_level = LogLevel::kInfo;
  engine.Insert(config);
  engine.Start();
  EXPECT_FALSE(engine.Running());
  ASSERT_TRUE(engine.LastError());
  EXPECT_NE(engine.LastError()->message.find("wintun.dll"), std::string::npos) << engine.LastError()->message;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[vexatun] start failed: ", 0), 0u) << lines.back();
  engine.Stop();  // harmless when nothing runs
  SetLogHook({});
}

TEST(EngineStartWin, BadProxyIsRejectedBeforeTouchingTheDriver) {
  int opened = 0;
  Engine engine([&](const DeviceOptions&) -> vexa::Result<std::unique_ptr<PacketDevice>> {
    ++opened;
    return vexa::Error{"unexpected"};
  });
  EngineConfig config;
  config.device = "Vexa";
  config.proxy.endpoint = {*IpAddress::Parse("127.0.0.1"), 0};  // no port
  config.log_level = LogLevel::kSilent;
  engine.Insert(config);
  engine.Start();
  EXPECT_FALSE(engine.Running());
  EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace vexa::engine

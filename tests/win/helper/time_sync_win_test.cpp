// The clock synchronisation's Windows bindings against a local HTTP server on 127.0.0.1:
// the whole chain from the reply to the time handed to the clock setter, the status
// code being ignored, the overall time-out, and the local-time conversion. The real
// SetLocalTime is never called here.
#include "tests/win/helper/local_http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/time/http_get_win.h"
#include "helper/time/time_sync.h"
#include "helper/time/time_sync_win.h"

namespace {

using vexa::helper::testing::HttpReply;
using vexa::helper::testing::LocalHttpServer;

// Effects that talk to `server` and record the times handed to the clock setter.
struct RecordingSync {
  std::vector<vexa::helper::LocalTime> set;
  std::vector<int> pauses;
  std::string printed;
  vexa::helper::TimeSyncEffects effects;
  explicit RecordingSync(const LocalHttpServer& server)
      : effects(vexa::helper::WindowsTimeSyncEffects(server.HostPort(),
                                                     [this](const vexa::helper::LocalTime& t) { set.push_back(t); })) {
    effects.sleep = [this](std::chrono::seconds s) { pauses.push_back(static_cast<int>(s.count())); };
    effects.print = [this](std::string_view text) { printed.append(text); };
    effects.silent = [] { return false; };
  }
};

// Converts local calendar fields back to seconds since 1970 through the system.
int64_t UnixSecondsOfLocal(const vexa::helper::LocalTime& t) {
  SYSTEMTIME local{
      static_cast<WORD>(t.year),   static_cast<WORD>(t.month),  0, static_cast<WORD>(t.day), static_cast<WORD>(t.hour),
      static_cast<WORD>(t.minute), static_cast<WORD>(t.second), 0};
  SYSTEMTIME utc{};
  EXPECT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&utc, &ft));
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) / 10000000LL;
}

TEST(TimeSyncWin, ErrorStatusWithAValidBodySetsTheClock) {
  LocalHttpServer server(HttpReply("500 Internal Server Error", R"({"data":{"t":"1700000000999"}})"));
  RecordingSync sync(server);

  EXPECT_TRUE(vexa::helper::RunTimeSync(sync.effects));
  EXPECT_TRUE(sync.pauses.empty());
  ASSERT_EQ(sync.set.size(), 1u);
  EXPECT_EQ(UnixSecondsOfLocal(sync.set[0]), 1700000000);
  EXPECT_EQ(sync.set[0].millisecond, 0);
  EXPECT_EQ(server.LastRequest().rfind("GET /gw/mtop.common.getTimestamp/ HTTP/1.1\r\n", 0), 0u)
      << server.LastRequest();
  EXPECT_EQ(sync.printed, "同步时间成功 [第1次尝试]: " + vexa::helper::FormatLocalTime(sync.set[0]) + "\n");
}

TEST(TimeSyncWin, UnreadableRepliesUseAllFiveAttempts) {
  LocalHttpServer server(HttpReply("200 OK", R"({"data":{"t":1700000000999}})"));
  RecordingSync sync(server);

  EXPECT_FALSE(vexa::helper::RunTimeSync(sync.effects));
  EXPECT_TRUE(sync.set.empty());
  EXPECT_EQ(server.Requests(), 5);
  EXPECT_EQ(sync.pauses, std::vector<int>({2, 4, 6, 8}));
  EXPECT_EQ(sync.printed, "同步网络时间失败: 达到最大重试次数\n");
}

TEST(TimeSyncWin, AZeroTimeIsAFailureNotASuccessWithAZeroDate) {
  LocalHttpServer server(HttpReply("200 OK", R"({"data":{"t":"0"}})"));
  RecordingSync sync(server);
  EXPECT_FALSE(vexa::helper::RunTimeSync(sync.effects));
  EXPECT_TRUE(sync.set.empty());
  EXPECT_EQ(sync.printed, "同步网络时间失败: 达到最大重试次数\n");
}

TEST(HttpGetWin, TheWholeExchangeIsBoundedByTheTimeOut) {
  LocalHttpServer server("", /*stall=*/true);
  auto started = std::chrono::steady_clock::now();
  auto body = vexa::helper::HttpGet(server.HostPort(), "/", std::chrono::milliseconds(300));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(body.ok());
  EXPECT_LT(elapsed, std::chrono::seconds(3)) << "the request outlived its time-out";
}

TEST(HttpGetWin, RefusedConnectionIsAnError) {
  int free_port;
  {
    LocalHttpServer probe("");
    free_port = probe.port();
  }
  auto body = vexa::helper::HttpGet("127.0.0.1:" + std::to_string(free_port), "/", std::chrono::seconds(2));
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.error().message.find("http get"), std::string::npos) << body.error().message;
}

TEST(LocalTimeWin, ConvertsBeforeAndAfter1970AndRefusesWhatDoesNotFit) {
  for (int64_t seconds : {int64_t{1700000000}, int64_t{0}, int64_t{-1}, int64_t{-86400 * 365}}) {
    std::optional<vexa::helper::LocalTime> local = vexa::helper::LocalTimeOf(seconds);
    ASSERT_TRUE(local) << seconds;
    EXPECT_EQ(UnixSecondsOfLocal(*local), seconds) << seconds;
  }
  // Beyond the system's time format in either direction (1601 and the 64-bit tick count).
  for (int64_t seconds : {INT64_MAX, INT64_MIN, int64_t{-11644473601}, int64_t{922337203685}})
    EXPECT_FALSE(vexa::helper::LocalTimeOf(seconds)) << seconds;
}

}  // namespace

/*
 * Tests the parsing of the time reply and the retry loop of RunTimeSync, which runs only through
 * the injected TimeSyncEffects: fetch, pause, convert, set clock, print and the silent flag.
 * FakeSync supplies these effects and records each call, so a test can check the number of
 * attempts, the pauses between them, which seconds were converted, what reached the clock and the
 * printed text. Further tests cover how the test build picks its host and how DirectPathGate keeps
 * time requests and tunnel routing apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "helper/time/time_reply.h"
#include "helper/time/time_sync.h"

namespace {

TEST(TimeReply, ReadsTheMillisecondField) {
  struct Case {
    std::string body;
    std::optional<int64_t> want;
  };
  // The cases show that data.t must be a string of decimal digits, with an optional leading minus,
  // that fits in int64, and that key names are matched without regard to case.
  const std::vector<Case> cases = {
      {R"({"api":"x","data":{"t":"1700000000999"}})", 1700000000999},
      {R"({"DATA":{"T":"42"},"ret":["SUCCESS"]})", 42},  // keys in any case
      {R"({"data":{"t":"-1500"}})", -1500},
      {R"({"data":{"t":"1"},"Data":{"t":"2"}})", 2},      // the later duplicate wins
      {R"({"data":{"t":1700000000999}})", std::nullopt},  // a number is not accepted
      {R"({"ret":["SUCCESS"]})", std::nullopt},           // no "data"
      {R"({"data":null})", std::nullopt},
      {R"({"data":{"t":""}})", std::nullopt},
      {R"({"data":{"t":"17e11"}})", std::nullopt},
      {R"({"data":{"t":" 12"}})", std::nullopt},
      {R"({"data":{"t":"9223372036854775808"}})", std::nullopt},  // beyond 64 bits
      {R"({"data":{"t":"-9223372036854775808"}})", INT64_MIN},
      {R"({"data":"t"})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"<html>502 Bad Gateway</html>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vexa::helper::TimeReplyMillis(c.body), c.want) << c.body;
}

TEST(TimeReply, SecondsTruncateTowardZero) {
  // Truncation toward zero maps 1700000000999 ms to 1700000000 s and -1500 ms to -1 s rather than
  // -2.
  EXPECT_EQ(vexa::helper::UnixSecondsOfMillis(1700000000999), 1700000000);
  EXPECT_EQ(vexa::helper::UnixSecondsOfMillis(-1500), -1);
}

// Records what the synchronisation does; replies are served in order.
struct FakeSync {
  // Replies are served from the front; once the deque is empty, each further fetch fails with
  // "connection refused".
  std::deque<vexa::Result<std::string>> replies;
  // Each pause is stored in whole seconds, in call order.
  std::vector<int> pauses;
  std::vector<int64_t> converted;
  std::vector<vexa::helper::LocalTime> set;
  std::string out;
  // The value returned by the last effect; when it is true, RunTimeSync prints nothing on success
  // or on failure.
  bool silent = false;
  bool conversion_fails = false;
  // This count includes fetches made after the replies have run out.
  int fetches = 0;

  // The lambdas fill TimeSyncEffects in its declared order and capture this, so the FakeSync must
  // outlive the RunTimeSync call that uses them.
  vexa::helper::TimeSyncEffects Effects() {
    return {
        [this]() -> vexa::Result<std::string> {
          ++fetches;
          if (replies.empty()) return vexa::Error{"connection refused"};
          auto r = replies.front();
          replies.pop_front();
          return r;
        },
        [this](std::chrono::seconds s) { pauses.push_back(static_cast<int>(s.count())); },
        [this](int64_t seconds) -> std::optional<vexa::helper::LocalTime> {
          converted.push_back(seconds);
          if (conversion_fails) return std::nullopt;
          // This is a fixed calendar time whatever the seconds are, so the tests check only fields
          // that do not depend on the input.
          return vexa::helper::LocalTime{2023, 11, 15, 6, 13, 20, 0};
        },
        [this](const vexa::helper::LocalTime& t) { set.push_back(t); },
        [this](std::string_view text) { out.append(text); },
        [this] { return silent; },
    };
  }
};

TEST(TimeSync, SetsTheClockFromTheFirstReadableReply) {
  FakeSync fake;
  // The first attempt fails and a 2 s pause follows; the second reply succeeds, which is why the
  // printed line carries attempt number 2.
  fake.replies = {vexa::Error{"time-out"}, std::string(R"({"data":{"t":"1700000000999"}})")};
  EXPECT_TRUE(vexa::helper::RunTimeSync(fake.Effects()));
  EXPECT_EQ(fake.pauses, std::vector<int>({2}));
  // The trailing 999 ms are dropped before conversion.
  EXPECT_EQ(fake.converted, std::vector<int64_t>({1700000000}));
  ASSERT_EQ(fake.set.size(), 1u);
  EXPECT_EQ(fake.set[0].year, 2023);
  EXPECT_EQ(fake.set[0].millisecond, 0);
  EXPECT_EQ(fake.out, "同步时间成功 [第2次尝试]: 2023-11-15 06:13:20\n");
}

// The five attempts are separated by four pauses of 2, 4, 6 and 8 s, so there is no pause after
// the last attempt.
TEST(TimeSync, GivesUpAfterFiveAttemptsWithGrowingPauses) {
  for (bool silent : {false, true}) {
    FakeSync fake;
    fake.silent = silent;
    // These four replies are each unreadable (t as a number, no data, not JSON, non-digit text),
    // and the fifth fetch finds the deque empty.
    fake.replies = {std::string(R"({"data":{"t":1700000000999}})"), std::string(R"({"ret":[]})"),
                    std::string("not json"), std::string(R"({"data":{"t":"soon"}})")};
    EXPECT_FALSE(vexa::helper::RunTimeSync(fake.Effects()));
    EXPECT_EQ(fake.fetches, 5);
    EXPECT_EQ(fake.pauses, std::vector<int>({2, 4, 6, 8}));
    EXPECT_TRUE(fake.set.empty());
    EXPECT_EQ(fake.out, silent ? "" : "同步网络时间失败: 达到最大重试次数\n");
  }
}

TEST(TimeSync, SilentSuccessPrintsNothing) {
  FakeSync fake;
  fake.silent = true;
  fake.replies = {std::string(R"({"data":{"t":"1700000000999"}})")};
  EXPECT_TRUE(vexa::helper::RunTimeSync(fake.Effects()));
  EXPECT_EQ(fake.set.size(), 1u);
  EXPECT_EQ(fake.out, "");
}

// Wraps the given digits as a string in data.t, the smallest reply that TimeReplyMillis accepts.
std::string ReplyAt(const std::string& millis) { return R"({"data":{"t":")" + millis + R"("}})"; }

// The reply comes over plain HTTP: a time far off the real one is a failed attempt and
// never reaches the clock.
TEST(TimeSync, OnlyTimesFrom2020To2100ReachTheClock) {
  struct Case {
    std::string millis;
    bool accepted;
  };
  // The bounds are checked in whole seconds, so 4102444800999 passes as exactly 4102444800 while
  // 4102444801000 is one second over.
  const std::vector<Case> cases = {
      {"1577836800000", true},   // 2020-01-01 00:00:00 UTC
      {"1577836799999", false},  // a millisecond before
      {"4102444800999", true},   // 2100-01-01 00:00:00 UTC (milliseconds dropped)
      {"4102444801000", false},  // a second after
      {"1700000000999", true},
      {"0", false},                    // the epoch: what a zeroed reply gives
      {"-1500", false},                // before 1970
      {"9223372036854775807", false},  // would overflow the calendar conversion
      {"-9223372036854775808", false},
  };
  // Each case offers one reply, so a rejected time uses up all five attempts and the later ones
  // fail on the empty deque.
  for (const auto& c : cases) {
    FakeSync fake;
    fake.replies = {ReplyAt(c.millis)};
    EXPECT_EQ(vexa::helper::RunTimeSync(fake.Effects()), c.accepted) << c.millis;
    EXPECT_EQ(fake.set.size(), c.accepted ? 1u : 0u) << c.millis;
    // A rejected time is never converted or printed as a success.
    EXPECT_EQ(fake.converted.size(), c.accepted ? 1u : 0u) << c.millis;
    // The success text must start at offset 0 of the output.
    EXPECT_EQ(fake.out.find("同步时间成功"), c.accepted ? 0u : std::string::npos) << c.millis;
    EXPECT_EQ(fake.fetches, c.accepted ? 1 : 5) << c.millis;
  }
}

// Both replies parse and fall inside the accepted range, but conversion returns nullopt; each
// still counts as a failed attempt, so the pause pattern matches a run of failed fetches.
TEST(TimeSync, AFailedConversionIsAFailedAttempt) {
  FakeSync fake;
  fake.conversion_fails = true;
  fake.replies = {ReplyAt("1700000000999"), ReplyAt("1700000001999")};
  EXPECT_FALSE(vexa::helper::RunTimeSync(fake.Effects()));
  EXPECT_EQ(fake.converted, std::vector<int64_t>({1700000000, 1700000001}));
  EXPECT_TRUE(fake.set.empty());
  EXPECT_EQ(fake.out, "同步网络时间失败: 达到最大重试次数\n");
  EXPECT_EQ(fake.pauses, std::vector<int>({2, 4, 6, 8}));
}

TEST(TimeSync, TheTestBuildAsksOnlyALoopbackEndpoint) {
  const std::string fallback = "127.0.0.1:18089";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:4000", "127.0.0.1:4000"},
      {"", fallback},
      {"10.0.0.1:80", fallback},
      {"127.0.0.1.evil.example:80", fallback},
      {"127.0.0.1:", fallback},
      {"127.0.0.1:0", fallback},
      {"127.0.0.1:65536", fallback},
      {"127.0.0.1:99999999999", fallback},
      {"127.0.0.1:80/x", fallback},
  };
  for (const auto& [requested, want] : cases)
    EXPECT_EQ(vexa::helper::TestBuildTimeHost(requested, fallback), want) << requested;
}

// The time request never goes through the tunnel: none is sent while the tunnel's
// routes are in, and the routes go in only once a request under way has ended.
TEST(TimeSync, RequestsAndTunnelRoutesExcludeEachOther) {
  vexa::helper::DirectPathGate gate;
  int sent = 0;
  // The comma expression counts each send and then returns an empty JSON object.
  auto fetch = [&]() -> vexa::Result<std::string> { return ++sent, std::string("{}"); };
  EXPECT_TRUE(vexa::helper::FetchOffTheTunnel(gate, fetch));
  gate.BeginTunnelRouting();
  // While routing is in, the fetch is refused without being called, so sent stays 1.
  auto blocked = vexa::helper::FetchOffTheTunnel(gate, fetch);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "not sent: the tunnel's routes are in");
  EXPECT_EQ(sent, 1);
  gate.EndTunnelRouting();
  EXPECT_TRUE(vexa::helper::FetchOffTheTunnel(gate, fetch));
  EXPECT_EQ(sent, 2);

  // Routing that begins while a request is under way waits for it to end.
  std::promise<void> in_request, finish;
  // The future is shared so that the fetch running on the request thread can wait on it.
  std::shared_future<void> finished = finish.get_future().share();
  std::thread request([&] {
    (void)vexa::helper::FetchOffTheTunnel(gate, [&]() -> vexa::Result<std::string> {
      in_request.set_value();
      finished.wait();
      return std::string("{}");
    });
  });
  // Routing starts only after the request thread is inside fetch, so BeginTunnelRouting has to
  // wait behind a request that is under way.
  in_request.get_future().wait();
  std::atomic<bool> routed{false};
  std::thread routing([&] {
    gate.BeginTunnelRouting();
    routed = true;
  });
  // The sleep only gives the routing thread time to run; routed must still be false afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(routed) << "routes went in while a time request was under way";
  // While routing waits, a new request is refused at once rather than queued.
  EXPECT_FALSE(vexa::helper::FetchOffTheTunnel(gate, fetch)) << "a new request started while routing waits";
  // Releasing the fetch ends the request, which lets the waiting BeginTunnelRouting finish; both
  // joins then return.
  finish.set_value();
  request.join();
  routing.join();
  EXPECT_TRUE(routed);
  EXPECT_TRUE(gate.TunnelRouted());
}

}  // namespace

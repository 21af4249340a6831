/*
 * Tests the account and auth-failure text predicates and FetchAppDataWithWait. The fetch takes the
 * forced text first. Unless that text already holds account data or an auth failure, it polls the
 * cached fetch every 200 ms for up to 30 s. FakeClock advances time only inside SleepFor, and it
 * can report abandonment after a set number of sleeps. ScriptedSource returns its cached text once
 * the fake time since start reaches cache_ready_after.
 */
#include "host/core_bridge/app_data.h"

#include <gtest/gtest.h>

#include <deque>

namespace vexa::core_bridge {
namespace {

TEST(AppDataTest, AccountAndAuthPredicates) {
  struct Case {
    const char* text;
    bool account;
    bool auth;
  };
  // Matching is on exact quoted key names. The listed spellings count but "SERVERS" does not. A
  // status code counts only when 401 follows the colon directly, so a space after the colon
  // defeats it.
  const Case cases[] = {
      {"", false, false},
      {"{}", false, false},
      {R"({"servers":[]})", true, false},
      {R"({"Servers":[]})", true, false},
      {R"({"user":{}})", true, false},
      {R"({"User":1})", true, false},
      {R"({"vexa_user":1})", true, false},
      {R"({"vexaUser":1})", true, false},
      {R"({"SERVERS":[]})", false, false},
      {"servers without quotes", false, false},
      {"Unauthorized", false, true},
      {"HTTP STATUS 401", false, true},
      {R"({"status_code":401})", false, true},
      {R"({"Status_Code":401})", false, true},
      {R"({"statusCode":401})", false, true},
      {R"({"statusCode": 401})", false, false},
      {R"({"status_code":403})", false, false},
      {"请先登录", false, true},
      {R"({"msg":"登录已过期"})", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasAccountData(c.text), c.account) << c.text;
    EXPECT_EQ(IsAuthFailure(c.text), c.auth) << c.text;
  }
}

// A clock that only moves when the fetch sleeps.
class FakeClock : public WaitClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now; }
  void SleepFor(std::chrono::milliseconds d) override {
    now += d;
    ++sleeps;
  }
  // The fetch loop checks this between polls; with abandon_after_sleeps at 3 it turns true right
  // after the third sleep.
  bool Abandoned() override { return abandon_after_sleeps >= 0 && sleeps >= abandon_after_sleeps; }
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  int abandon_after_sleeps = -1;  // -1: never
};

class ScriptedSource : public AppDataSource {
 public:
  std::string ForceFetch() override {
    ++force_calls;
    return forced;
  }
  std::string CachedFetch() override {
    ++cache_calls;
    // Start stays at the epoch, as clock.now does at first. With cache_ready_after at 1000, the
    // cache answers from the fifth 200 ms sleep on.
    if (cache_ready_after >= 0 && clock->now - start >= std::chrono::milliseconds(cache_ready_after)) return cached;
    return "";
  }
  FakeClock* clock = nullptr;
  std::chrono::steady_clock::time_point start{};
  std::string forced;
  std::string cached = R"({"servers":["hk"]})";
  int cache_ready_after = -1;  // ms; -1: never
  int force_calls = 0;
  int cache_calls = 0;
};

TEST(AppDataTest, QualifyingForcedFetchAnswersAtOnce) {
  for (const char* forced : {R"({"servers":[]})", "Unauthorized"}) {
    FakeClock clock;
    ScriptedSource source;
    source.clock = &clock;
    source.forced = forced;
    EXPECT_EQ(FetchAppDataWithWait(source, clock), forced);
    // A forced text that already qualifies is returned without touching the cache or sleeping.
    EXPECT_EQ(source.cache_calls, 0);
    EXPECT_EQ(clock.sleeps, 0);
  }
}

TEST(AppDataTest, PollsTheCacheEvery200msUntilItHoldsAccountData) {
  FakeClock clock;
  ScriptedSource source;
  source.clock = &clock;
  source.forced = "{}";
  source.cache_ready_after = 1000;
  EXPECT_EQ(FetchAppDataWithWait(source, clock), source.cached);
  // First poll at 0 ms without a pause, then every 200 ms: ready at the poll at 1000 ms.
  EXPECT_EQ(source.cache_calls, 6);
  EXPECT_EQ(clock.sleeps, 5);
}

TEST(AppDataTest, AfterThirtySecondsAnswersTheForcedText) {
  for (const char* forced : {"{}", ""}) {
    FakeClock clock;
    ScriptedSource source;
    source.clock = &clock;
    source.forced = forced;
    EXPECT_EQ(FetchAppDataWithWait(source, clock), forced);
    // Polls at 0, 200, ..., 29800 ms; the wait ends at the first check at 30 s.
    EXPECT_EQ(source.cache_calls, 150);
    // 150 sleeps of 200 ms bring the clock to exactly 30 s, and the deadline check there stops the
    // wait before a 151st poll.
    EXPECT_EQ(clock.now - std::chrono::steady_clock::time_point{}, std::chrono::seconds(30));
  }
}

// The host ending (its window gone) cuts the wait short: no further polls, the forced
// fetch's text comes back.
TEST(AppDataTest, AnAbandonedWaitEndsAtTheNextCheck) {
  FakeClock clock;
  clock.abandon_after_sleeps = 3;
  ScriptedSource source;
  source.clock = &clock;
  source.forced = "{}";
  EXPECT_EQ(FetchAppDataWithWait(source, clock), "{}");
  // There are polls at 0, 200 and 400 ms with three sleeps between and after them; the abandoned
  // check then ends the wait before a fourth poll.
  EXPECT_EQ(source.cache_calls, 3);
  EXPECT_EQ(clock.sleeps, 3);
}

TEST(AppDataTest, CachedAuthFailureDoesNotEndTheWait) {
  FakeClock clock;
  ScriptedSource source;
  source.clock = &clock;
  source.cached = "Unauthorized";
  source.cache_ready_after = 0;
  // An auth failure from the cache is not account data, so polling runs all 150 times. The forced
  // text is then returned, and here it is empty by default.
  EXPECT_EQ(FetchAppDataWithWait(source, clock), "");
  EXPECT_EQ(source.cache_calls, 150);
}

}  // namespace
}  // namespace vexa::core_bridge

// UI script lines, transcript lines, and the player's order of calls, timeouts and
// malformed lines (with a clock that never really waits).
#include <gtest/gtest.h>

#include "standins/flutter/codec/wire_codec.h"
#include "standins/flutter/engine/script_line.h"
#include "standins/flutter/engine/script_player.h"
#include "standins/flutter/engine/transcript.h"

namespace {

using namespace flutter::script;
using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

// A call line takes channel, method, an optional args and an optional timeout_ms. Without
// timeout_ms the timeout is kDefaultCallTimeout. Without args, has_arguments stays false, which
// differs from an explicit null.
TEST(ScriptLine, ParsesEachForm) {
  auto call = ParseScriptLine(R"({"channel":"vexaapp/core","method":"connect","args":{"port":7897},"timeout_ms":250})");
  ASSERT_TRUE(std::holds_alternative<CallStep>(call));
  const auto& c = std::get<CallStep>(call);
  EXPECT_EQ(c.channel, "vexaapp/core");
  EXPECT_EQ(c.method, "connect");
  EXPECT_TRUE(c.has_arguments);
  // args goes through JsonToValue, so 7897 becomes an int32_t map value.
  EXPECT_EQ(c.arguments, EncodableValue(flutter::EncodableMap{{EncodableValue("port"), EncodableValue(7897)}}));
  EXPECT_EQ(c.timeout, std::chrono::milliseconds(250));

  auto bare = std::get<CallStep>(ParseScriptLine(R"({"channel":"c","method":"m"})"));
  EXPECT_FALSE(bare.has_arguments);
  EXPECT_EQ(bare.timeout, kDefaultCallTimeout);

  // "args": null is an explicit null argument, not an absent one.
  EXPECT_TRUE(std::get<CallStep>(ParseScriptLine(R"({"channel":"c","method":"m","args":null})")).has_arguments);

  EXPECT_EQ(std::get<SleepStep>(ParseScriptLine(R"({"sleep_ms":20})")).duration, std::chrono::milliseconds(20));
  // The JSON text escapes its backslashes, so the parsed until_file is C:\t\go. The C++ literal on
  // the next line spells that same value.
  auto gated = std::get<SleepStep>(ParseScriptLine(R"({"sleep_ms":30000,"until_file":"C:\\t\\go"})"));
  EXPECT_EQ(gated.duration, std::chrono::milliseconds(30000));
  EXPECT_EQ(gated.until_file, "C:\\t\\go");
  EXPECT_TRUE(std::holds_alternative<CloseStep>(ParseScriptLine(R"({"close":true})")));
  // A line with only whitespace is blank, not malformed. This includes the carriage return left by
  // CRLF line endings.
  EXPECT_TRUE(std::holds_alternative<BlankLine>(ParseScriptLine("  \r")));
}

// The reason is checked by substring, so an expected reason may be only the start of a longer
// message, as with "\"sleep_ms\" must be". Keys belong to one line form: "timeout" is unknown in a
// call, "until" is unknown in a pause, and an object that matches no form ("wait") is reported as
// expecting a call.
TEST(ScriptLine, ReportsWhyALineIsMalformed) {
  struct Case {
    const char* line;
    const char* reason;
  };
  const Case cases[] = {
      {"{\"channel\":", "not valid JSON"},
      {"[1]", "not a JSON object"},
      {R"({"channel":"c"})", "needs \"method\""},
      {R"({"channel":"","method":"m"})", "\"channel\" must be a non-empty string"},
      {R"({"channel":"c","method":5})", "\"method\" must be a non-empty string"},
      {R"({"channel":"c","method":"m","timeout":5})", "unknown key \"timeout\""},
      {R"({"channel":"c","method":"m","timeout_ms":-1})", "\"timeout_ms\" must be a non-negative integer"},
      {R"({"channel":"c","method":"m","args":{"$int64":"x"}})", "\"args\": \"$int64\""},
      {R"({"sleep_ms":1.5})", "\"sleep_ms\" must be"},
      {R"({"close":false})", "\"close\" must be true"},
      {R"({"sleep_ms":5,"until_file":""})", "\"until_file\" must be a non-empty string"},
      {R"({"sleep_ms":5,"until_file":3})", "\"until_file\" must be a non-empty string"},
      {R"({"sleep_ms":5,"until":"x"})", "unknown key \"until\" in a pause"},
      {R"({"wait":1})", "expected a call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto step = ParseScriptLine(c.line);
    ASSERT_TRUE(std::holds_alternative<MalformedLine>(step));
    EXPECT_NE(std::get<MalformedLine>(step).reason.find(c.reason), std::string::npos)
        << std::get<MalformedLine>(step).reason;
  }
}

// ReplyLine decodes the wire envelope into one compact JSON object. A success with no value still
// writes "value":null. An error leaves out "details" when there are none. An empty reply is
// written as not_implemented.
TEST(Transcript, WritesOneLinePerReply) {
  EncodableValue value(flutter::EncodableMap{{EncodableValue("ok"), EncodableValue(true)}});
  EncodableValue details(int32_t{3});
  EXPECT_EQ(ReplyLine("c", "m", flutter::wire::EncodeSuccess(&value)),
            R"({"channel":"c","method":"m","reply":"success","value":{"ok":true}})");
  EXPECT_EQ(ReplyLine("c", "m", flutter::wire::EncodeSuccess(nullptr)),
            R"({"channel":"c","method":"m","reply":"success","value":null})");
  EXPECT_EQ(ReplyLine("c", "m", flutter::wire::EncodeError("not_started", "核心未启动", nullptr)),
            R"({"channel":"c","method":"m","reply":"error","code":"not_started","message":"核心未启动"})");
  EXPECT_EQ(ReplyLine("c", "m", flutter::wire::EncodeError("e", "", &details)),
            R"({"channel":"c","method":"m","reply":"error","code":"e","message":"","details":3})");
  EXPECT_EQ(ReplyLine("c", "m", {}), R"({"channel":"c","method":"m","reply":"not_implemented"})");
  EXPECT_EQ(TimeoutLine("c", "m"), R"({"channel":"c","method":"m","reply":"timeout"})");
  // A one-byte reply that is no valid envelope is written as "invalid" with an error text. Only
  // the fixed prefix of that text is compared.
  EXPECT_EQ(
      ReplyLine("c", "m", {7}).rfind(R"({"channel":"c","method":"m","reply":"invalid","error":"reply envelope: )", 0),
      0u);
  EXPECT_EQ(MalformedLineReport(4, "not valid JSON"), R"({"line":4,"malformed":"not valid JSON"})");
}

// A clock that never waits: the outcome is whatever is already there.
class InstantWaiter : public Waiter {
 public:
  // Records each timeout asked for and returns the done predicate's current value. A call answered
  // synchronously therefore counts as done, and an unanswered one times out at once.
  bool WaitFor(std::unique_lock<std::mutex>&, std::condition_variable&, std::chrono::milliseconds timeout,
               const std::function<bool()>& done) override {
    waits.push_back(timeout);
    return done();
  }
  std::vector<std::chrono::milliseconds> waits;
};

// Collects what the player writes and sends, holds the sinks of "never" calls so a test can answer
// them later, and counts close requests.
struct Harness {
  std::vector<std::string> transcript;
  std::vector<std::string> sent;  // "channel method"
  std::vector<ScriptPlayer::ResponseSink> unanswered;
  int closes = 0;
  std::shared_ptr<InstantWaiter> waiter = std::make_shared<InstantWaiter>();

  // The host side: answers by method name, synchronously, like a handler on the UI thread.
  ScriptPlayer::Hooks Hooks() {
    ScriptPlayer::Hooks hooks;
    hooks.write = [this](const std::string& line) { transcript.push_back(line); };
    // Calls done at once, so the player goes on after a close step.
    hooks.close = [this](std::function<void()> done) {
      ++closes;
      done();
    };
    hooks.send = [this](const std::string& channel, Bytes message, ScriptPlayer::ResponseSink sink) {
      auto call = flutter::wire::DecodeCall(message.data(), message.size());
      // ASSERT_TRUE inside this void lambda returns only from the lambda, not from the test.
      ASSERT_TRUE(call);
      sent.push_back(channel + " " + call->method);
      if (call->method == "echo") {
        sink(flutter::wire::EncodeSuccess(&call->arguments));
        // Both answers go to the same sink, but only the first should reach the transcript.
        sink(flutter::wire::EncodeError("again", "", nullptr));  // a second response is dropped
      } else if (call->method == "fail") {
        sink(flutter::wire::EncodeError("bad", "no", nullptr));
      } else if (call->method == "never") {
        unanswered.push_back(std::move(sink));
      } else {
        // An empty message is the not-implemented reply.
        sink({});
      }
    };
    return hooks;
  }
};

TEST(ScriptPlayer, PlaysCallsInOrderAndWritesEveryOutcome) {
  Harness h;
  std::string script =
      "{\"channel\":\"t\",\"method\":\"echo\",\"args\":[1,{\"$int64\":2}]}\n"
      "not json\n"
      "\n"
      "{\"channel\":\"t\",\"method\":\"never\",\"timeout_ms\":40}\n"
      "{\"sleep_ms\":15}\n"
      "{\"channel\":\"t\",\"method\":\"fail\"}\r\n"
      "{\"channel\":\"t\",\"method\":\"nope\"}\n"
      "{\"close\":true}\n"
      "{\"channel\":\"t\",\"method\":\"after-close\"}\n";
  // With InstantWaiter, Run plays every line on this thread and returns when the script ends.
  ScriptPlayer player(script, h.Hooks(), h.waiter);
  player.Run();

  // The window survived WM_CLOSE (close completed), so the script goes on.
  EXPECT_EQ(h.sent, (std::vector<std::string>{"t echo", "t never", "t fail", "t nope", "t after-close"}));
  EXPECT_EQ(h.transcript, (std::vector<std::string>{
                              R"({"channel":"t","method":"echo","reply":"success","value":[1,2]})",
                              R"({"line":2,"malformed":"not valid JSON"})",
                              R"({"channel":"t","method":"never","reply":"timeout"})",
                              R"({"channel":"t","method":"fail","reply":"error","code":"bad","message":"no"})",
                              R"({"channel":"t","method":"nope","reply":"not_implemented"})",
                              R"({"channel":"t","method":"after-close","reply":"not_implemented"})",
                          }));
  // The close step asks the host once and its done callback lets play continue.
  EXPECT_EQ(h.closes, 1);
  using std::chrono::milliseconds;
  // One wait per call, pause and close. Calls without timeout_ms wait kDefaultCallTimeout, "never"
  // waits its 40 ms, and the ungated sleep waits its 15 ms in one piece. The close also waits
  // kDefaultCallTimeout for done. Malformed and blank lines wait nothing.
  EXPECT_EQ(h.waiter->waits,
            (std::vector<milliseconds>{kDefaultCallTimeout, milliseconds(40), milliseconds(15), kDefaultCallTimeout,
                                       kDefaultCallTimeout, kDefaultCallTimeout, kDefaultCallTimeout}));

  // The reply to the timed-out call comes too late: nothing more is written.
  ASSERT_EQ(h.unanswered.size(), 1u);
  // A reply that comes after its call timed out is dropped, so the transcript stays at six lines.
  h.unanswered[0](flutter::wire::EncodeSuccess(nullptr));
  EXPECT_EQ(h.transcript.size(), 6u);
}

// A gated pause looks for its file every poll interval and ends once it is there; without
// the file it lasts its full length and no longer.
TEST(ScriptPlayer, GatedPauseEndsWhenTheFileAppears) {
  using std::chrono::milliseconds;
  struct Case {
    // How many looks find nothing before the file is reported present.
    int appears_after_looks;  // -1: never
    std::vector<milliseconds> waits;
  };
  // With 0 the first look finds the file, so there is no wait at all. With 2 there are two full
  // poll waits before the third look succeeds. With -1 the 120 ms pause runs as 50, 50 and the 20
  // left, never past its length.
  const Case cases[] = {
      {0, {}},
      {2, {kFilePollInterval, kFilePollInterval}},
      {-1, {milliseconds(50), milliseconds(50), milliseconds(20)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appears_after_looks);
    Harness h;
    auto hooks = h.Hooks();
    int looks = 0;
    std::vector<std::string> asked;
    hooks.file_exists = [&](const std::string& path) {
      asked.push_back(path);
      // looks only advances when the file can appear at all, so the -1 case never counts.
      return c.appears_after_looks >= 0 && looks++ >= c.appears_after_looks;
    };
    ScriptPlayer player("{\"sleep_ms\":120,\"until_file\":\"go\"}\n{\"channel\":\"t\",\"method\":\"echo\"}\n",
                        std::move(hooks), h.waiter);
    player.Run();
    auto waits = h.waiter->waits;
    ASSERT_FALSE(waits.empty());
    // The last wait belongs to the echo call that follows the pause, not to the pause.
    waits.pop_back();  // the call after the pause
    EXPECT_EQ(waits, c.waits);
    // The until_file path reaches file_exists unchanged.
    EXPECT_EQ(asked.front(), "go");
    EXPECT_EQ(h.sent, std::vector<std::string>{"t echo"});
  }
}

TEST(ScriptPlayer, StopEndsThePlayBeforeTheNextLine) {
  Harness h;
  ScriptPlayer* self = nullptr;
  auto hooks = h.Hooks();
  auto send = hooks.send;
  hooks.send = [&](const std::string& channel, Bytes message, ScriptPlayer::ResponseSink sink) {
    // Stop is called from inside the first send, before that call is answered.
    self->Stop();
    send(channel, std::move(message), std::move(sink));
  };
  ScriptPlayer player("{\"channel\":\"t\",\"method\":\"echo\"}\n{\"channel\":\"t\",\"method\":\"echo\"}\n",
                      std::move(hooks), h.waiter);
  self = &player;
  player.Run();
  EXPECT_EQ(h.sent.size(), 1u);
  // Even the reply the stopped player got synchronously is not written, and the second line is
  // never sent.
  EXPECT_TRUE(h.transcript.empty());
}

}  // namespace

// Method channels over a messenger: decoding calls, one answer per call, replies to
// calls sent to the UI side.
#include <gtest/gtest.h>

#include <flutter/method_channel.h>
#include <flutter/method_result_functions.h>
#include <flutter/standard_method_codec.h>

#include "standins/flutter/codec/wire_codec.h"
#include "standins/flutter/codec/wrapper_log.h"

namespace {

using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

// Records every outgoing message in order but keeps only the latest reply callback, so a test must
// answer one InvokeMethod before sending the next. Incoming handlers are stored per channel name.
class FakeMessenger : public flutter::BinaryMessenger {
 public:
  void Send(const std::string& channel, const uint8_t* message, size_t size,
            flutter::BinaryReply reply) const override {
    // sent and pending_reply are mutable because Send is const in the BinaryMessenger interface.
    sent.push_back({channel, Bytes(message, message + size)});
    pending_reply = std::move(reply);
  }
  void SetMessageHandler(const std::string& channel, flutter::BinaryMessageHandler handler) override {
    // Setting a null handler removes the channel, so a later Deliver to it throws from map::at.
    if (handler) {
      handlers[channel] = std::move(handler);
    } else {
      handlers.erase(channel);
    }
  }
  // Delivers `message` to the channel's handler; returns every reply it sent.
  std::vector<Bytes> Deliver(const std::string& channel, const Bytes& message) {
    // The vector is shared into the reply callback so the callback stays valid if the handler
    // keeps it. Only replies sent before the handler returns are in the returned copy.
    auto replies = std::make_shared<std::vector<Bytes>>();
    handlers.at(channel)(message.data(), message.size(),
                         [replies](const uint8_t* data, size_t size) { replies->push_back(Bytes(data, data + size)); });
    return *replies;
  }

  mutable std::vector<std::pair<std::string, Bytes>> sent;
  mutable flutter::BinaryReply pending_reply;
  std::map<std::string, flutter::BinaryMessageHandler> handlers;
};

class LogCapture {
 public:
  // Swaps the wrapper log sink for one that appends to lines, and keeps the old sink so the
  // destructor can put it back. Tests create it after the channel, so the capture ends before the
  // channel is destroyed.
  LogCapture() {
    previous_ = flutter::internal::SetWrapperLogSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { flutter::internal::SetWrapperLogSink(previous_); }
  std::vector<std::string> lines;

 private:
  flutter::internal::WrapperLogSink previous_;
};

// Builds the standard-codec call envelope. A null args pointer encodes a call with no arguments.
Bytes Call(const std::string& method, const EncodableValue* args) { return flutter::wire::EncodeCall(method, args); }

TEST(MethodChannel, AnswersEachCallOnceAndRefusesASecondAnswer) {
  FakeMessenger messenger;
  flutter::MethodChannel<EncodableValue> channel(&messenger, "vexaapp/test",
                                                 &flutter::StandardMethodCodec::GetInstance());
  // Every branch answers twice. Only the first answer reaches the messenger; the second is refused
  // and logged.
  channel.SetMethodCallHandler([](const flutter::MethodCall<EncodableValue>& call, auto result) {
    if (call.method_name() == "echo") {
      result->Success(*call.arguments());
      result->Error("late", "must not be sent");
    } else if (call.method_name() == "fail") {
      result->Error("invalid_arguments", "bad");
      result->Success();
    } else {
      result->NotImplemented();
      result->NotImplemented();
    }
  });
  LogCapture log;
  EncodableValue args(int32_t{7});

  // The handler runs synchronously inside Deliver, so the reply is already in the returned vector.
  auto replies = messenger.Deliver("vexaapp/test", Call("echo", &args));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], flutter::wire::EncodeSuccess(&args));

  replies = messenger.Deliver("vexaapp/test", Call("fail", nullptr));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], flutter::wire::EncodeError("invalid_arguments", "bad", nullptr));

  replies = messenger.Deliver("vexaapp/test", Call("other", nullptr));
  ASSERT_EQ(replies.size(), 1u);
  // NotImplemented is sent as an empty reply message.
  EXPECT_TRUE(replies[0].empty());

  // One log line per refused second answer, in call order: Error after Success, Success after
  // Error, then the repeated NotImplemented.
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_NE(log.lines[0].find("second answer (Error)"), std::string::npos);
  EXPECT_NE(log.lines[1].find("second answer (Success)"), std::string::npos);
}

TEST(MethodChannel, AResultDroppedUnansweredRepliesEmpty) {
  FakeMessenger messenger;
  flutter::MethodChannel<EncodableValue> channel(&messenger, "c", &flutter::StandardMethodCodec::GetInstance());
  // The result is destroyed unanswered when the handler returns, so the channel itself sends an
  // empty reply and logs it.
  channel.SetMethodCallHandler([](const auto&, auto /*result*/) { /* dropped */ });
  LogCapture log;
  auto replies = messenger.Deliver("c", Call("m", nullptr));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].empty());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("destroyed without an answer"), std::string::npos);
}

TEST(MethodChannel, AnsweringLaterFromTheKeptResultWorks) {
  FakeMessenger messenger;
  flutter::MethodChannel<EncodableValue> channel(&messenger, "c", &flutter::StandardMethodCodec::GetInstance());
  std::unique_ptr<flutter::MethodResult<EncodableValue>> kept;
  std::vector<Bytes> replies;
  // Moving the result out of the handler keeps the call open after the handler returns.
  channel.SetMethodCallHandler([&kept](const auto&, auto result) { kept = std::move(result); });
  // An empty message cannot be decoded as a call. It gets an empty reply and the handler is never
  // run, so kept stays null.
  messenger.handlers.at("c")(nullptr, 0, [](const uint8_t*, size_t) {});  // undecodable: replied empty, no call
  EXPECT_EQ(kept, nullptr);
  Bytes message = Call("m", nullptr);
  messenger.handlers.at("c")(message.data(), message.size(),
                             [&replies](const uint8_t* d, size_t n) { replies.push_back(Bytes(d, d + n)); });
  // Nothing is sent while the result is held unanswered.
  EXPECT_TRUE(replies.empty());
  ASSERT_NE(kept, nullptr);
  kept->Success(EncodableValue("done"));
  // Destroying a result that has already answered sends nothing more and logs nothing, so exactly
  // one reply remains.
  kept.reset();
  ASSERT_EQ(replies.size(), 1u);
  EncodableValue done("done");
  EXPECT_EQ(replies[0], flutter::wire::EncodeSuccess(&done));
}

TEST(MethodChannel, InvokeMethodDecodesTheReply) {
  FakeMessenger messenger;
  flutter::MethodChannel<EncodableValue> channel(&messenger, "c", &flutter::StandardMethodCodec::GetInstance());
  std::vector<std::string> seen;
  // Makes a fresh result for each call that records which of its three callbacks fired. A success
  // value is read as a string, so these tests reply only with strings or no value.
  auto result = [&seen] {
    return std::make_unique<flutter::MethodResultFunctions<EncodableValue>>(
        [&seen](const EncodableValue* v) { seen.push_back(v ? "success " + std::get<std::string>(*v) : "success"); },
        [&seen](const std::string& code, const std::string& message, const EncodableValue*) {
          seen.push_back("error " + code + " " + message);
        },
        [&seen] { seen.push_back("not implemented"); });
  };
  EncodableValue v("x");

  channel.InvokeMethod("a", std::make_unique<EncodableValue>(v), result());
  EXPECT_EQ(messenger.sent.back().second, Call("a", &v));
  Bytes ok = flutter::wire::EncodeSuccess(&v);
  // pending_reply is the callback of the most recent InvokeMethod, so each reply must be delivered
  // before the next call replaces it.
  messenger.pending_reply(ok.data(), ok.size());

  channel.InvokeMethod("b", nullptr, result());
  Bytes err = flutter::wire::EncodeError("e", "m", nullptr);
  messenger.pending_reply(err.data(), err.size());

  channel.InvokeMethod("c", nullptr, result());
  // An empty reply decodes as not implemented.
  messenger.pending_reply(nullptr, 0);

  LogCapture log;
  channel.InvokeMethod("d", nullptr, result());
  // The single byte 9 is not a valid reply envelope. The result gets an "invalid_reply" error
  // rather than no answer at all.
  Bytes garbage{9};
  messenger.pending_reply(garbage.data(), garbage.size());

  EXPECT_EQ(seen, (std::vector<std::string>{"success x", "error e m", "not implemented",
                                            "error invalid_reply the reply is not a valid envelope"}));
}

}  // namespace

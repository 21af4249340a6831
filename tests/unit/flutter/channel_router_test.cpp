// Routing of UI messages to the host's receivers, and the one response per message.
#include <gtest/gtest.h>

#include "standins/flutter/engine/channel_router.h"

namespace {

using flutter::standin::ChannelRouter;
using Bytes = std::vector<uint8_t>;

// What Record saw, in arrival order; the handles are kept so a test can answer a message later.
struct Received {
  std::vector<const FlutterDesktopMessageResponseHandle*> handles;
  std::vector<Bytes> messages;
};

// Has the host's message-callback signature; user_data is the Received given to SetReceiver.
void Record(FlutterDesktopMessengerRef, const FlutterDesktopMessage* message, void* user_data) {
  auto* received = static_cast<Received*>(user_data);
  received->handles.push_back(message->response_handle);
  received->messages.emplace_back(message->message, message->message + message->message_size);
}

// With no receiver for the channel the sink is called once, before Deliver returns, with empty
// bytes.
TEST(ChannelRouter, WithoutAReceiverTheResponseIsEmptyAtOnce) {
  ChannelRouter router(nullptr);
  std::vector<Bytes> responses;
  router.Deliver("nobody", {1, 2}, [&responses](Bytes r) { responses.push_back(std::move(r)); });
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].empty());
}

TEST(ChannelRouter, OneResponsePerMessage) {
  ChannelRouter router(nullptr);
  Received received;
  router.SetReceiver("c", Record, &received);
  std::vector<Bytes> responses;
  router.Deliver("c", {7}, [&responses](Bytes r) { responses.push_back(std::move(r)); });
  ASSERT_EQ(received.handles.size(), 1u);
  EXPECT_EQ(received.messages[0], Bytes{7});
  // The receiver holds the handle, so no response exists until it answers.
  EXPECT_TRUE(responses.empty());

  const uint8_t answer[] = {0, 0};
  EXPECT_TRUE(ChannelRouter::Respond(received.handles[0], answer, sizeof answer));
  // A handle answers once: the second Respond returns false and adds no response.
  EXPECT_FALSE(ChannelRouter::Respond(received.handles[0], answer, sizeof answer));
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0], (Bytes{0, 0}));

  // Clearing the receiver makes the channel unknown again: Record is not called and the reply is
  // empty.
  router.SetReceiver("c", nullptr, nullptr);
  router.Deliver("c", {7}, [&responses](Bytes r) { responses.push_back(std::move(r)); });
  EXPECT_EQ(received.handles.size(), 1u);
  EXPECT_TRUE(responses.back().empty());
}

TEST(ChannelRouter, AResponseAfterTheRouterEndedIsRefused) {
  Received received;
  int sink_calls = 0;
  {
    ChannelRouter router(nullptr);
    router.SetReceiver("c", Record, &received);
    router.Deliver("c", {}, [&sink_calls](Bytes) { ++sink_calls; });
  }
  ASSERT_EQ(received.handles.size(), 1u);
  // The handle outlived its router, so Respond refuses and the sink is never called.
  EXPECT_FALSE(ChannelRouter::Respond(received.handles[0], nullptr, 0));
  EXPECT_EQ(sink_calls, 0);
}

}  // namespace

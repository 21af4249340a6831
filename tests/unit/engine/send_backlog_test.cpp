#include "engine/link/send_backlog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vexa::engine {
namespace {

// Held packets leave in order, as far as the ring takes them; beyond the bound they are
// dropped and counted, and room comes back as they leave.
TEST(SendBacklog, HoldsInOrderUpToItsBoundAndDrainsAsFarAsTheRingTakes) {
  SendBacklog backlog(300);
  for (uint8_t i = 0; i < 3; ++i) {
    auto room = backlog.Hold(100);
    ASSERT_EQ(room.size(), 100u);
    std::memset(room.data(), i, room.size());
  }
  EXPECT_TRUE(backlog.Hold(1).empty()) << "beyond the bound";
  EXPECT_EQ(backlog.dropped(), 1u);
  std::vector<uint8_t> sent;
  int room_for = 2;
  EXPECT_FALSE(backlog.Drain([&](std::span<const uint8_t> p) {
    if (room_for == 0) return false;
    --room_for;
    sent.push_back(p[0]);
    return true;
  }));
  EXPECT_EQ(sent, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(backlog.bytes(), 100u);
  EXPECT_EQ(backlog.Hold(150).size(), 150u) << "room again once packets left";
  EXPECT_TRUE(backlog.Drain([&](std::span<const uint8_t> p) {
    sent.push_back(p[0]);
    return true;
  }));
  EXPECT_EQ(sent, (std::vector<uint8_t>{0, 1, 2, 0}));
  EXPECT_TRUE(backlog.empty());
  EXPECT_EQ(backlog.dropped(), 1u);
}

}  // namespace
}  // namespace vexa::engine

#include "engine/base/deadline_heap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "engine/header/packet.h"
#include "engine/tcp/connection.h"

namespace vexa::engine {
namespace {

using namespace std::chrono_literals;

struct Item {
  size_t deadline_slot = kNoDeadlineSlot;
  std::optional<TimePoint> deadline;
  int fired = 0;
  std::optional<TimePoint> Deadline() const { return deadline; }
  void OnTimer(TimePoint) {
    ++fired;
    deadline.reset();
  }
};

// Random schedules, moves and cancellations against a plain ordered map: every item
// comes out once, when due, in time order.
TEST(DeadlineHeap, KeepsTimeOrderThroughMovesAndCancellations) {
  std::mt19937 rng(7);
  std::vector<Item> items(200);
  std::map<Item*, TimePoint> expected;
  DeadlineHeap<Item> heap;
  const TimePoint t0{};
  for (int step = 0; step < 5000; ++step) {
    Item& it = items[rng() % items.size()];
    if (rng() % 4 == 0) {
      heap.Cancel(it);
      expected.erase(&it);
    } else {
      TimePoint when = t0 + std::chrono::milliseconds(rng() % 100000);
      heap.Schedule(it, when);
      expected[&it] = when;
    }
    ASSERT_EQ(heap.size(), expected.size());
  }
  TimePoint last = t0;
  size_t popped = 0;
  for (TimePoint now = t0; now <= t0 + 100s; now += 1s) {
    while (Item* it = heap.PopDue(now)) {
      ASSERT_TRUE(expected.count(it));
      EXPECT_EQ(expected[it] <= now, true);
      EXPECT_GE(expected[it], last) << "out of order";
      last = expected[it];
      expected.erase(it);
      ++popped;
    }
  }
  EXPECT_TRUE(expected.empty());
  EXPECT_EQ(heap.size(), 0u);
  EXPECT_GT(popped, 100u);
}

// The stack's side of a connection, as far as timers go: its heap and its flushes.
struct TimedWire : TcpOutput {
  DeadlineHeap<TcpConnection> heap;
  std::vector<uint8_t> scratch = std::vector<uint8_t>(70000);
  std::vector<TcpSegment> sent;
  std::vector<std::vector<uint8_t>> packets;
  void Transmit(std::span<const uint8_t> p) override { packets.emplace_back(p.begin(), p.end()); }
  std::span<uint8_t> Scratch() override { return scratch; }
  void RequestFlush(TcpConnection& c) override { c.flush_requested = true; }
  void DeadlineChanged(TcpConnection& c) override { heap.Update(c); }
  std::vector<TcpSegment> Take() {
    std::vector<TcpSegment> out;
    for (auto& p : packets) {
      IpPacket ip;
      TcpSegment seg;
      EXPECT_EQ(ParseIp(p, ip), DropReason::kNone);
      EXPECT_EQ(ParseTcp(ip, seg), DropReason::kNone);
      out.push_back(seg);
    }
    keep = std::move(packets);
    packets.clear();
    return out;
  }
  std::vector<std::vector<uint8_t>> keep;  // the segments returned by Take point here
};

TcpSegment ClientSegment(uint16_t port, uint8_t flags, uint32_t seq, uint32_t ack, uint16_t window) {
  TcpSegment s;
  s.src_port = port;
  s.dst_port = 443;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  s.window = window;
  return s;
}

// A long steady stream (a game or a call: a small packet every millisecond, each one
// acknowledged) next to an idle connection and a paused reader: the heap holds one
// entry per connection at most, however many times the timers are re-armed.
TEST(DeadlineHeap, OneEntryPerConnectionUnderASteadyStream) {
  TimedWire wire;
  TimePoint now{};
  std::vector<std::unique_ptr<TcpConnection>> conns;
  const uint32_t kClientIsn = 1000, kServerIsn = 50;
  for (uint16_t port : {40001, 40002, 40003}) {
    FlowKey key{{*IpAddress::Parse("172.31.0.1"), port}, {*IpAddress::Parse("10.77.0.1"), 443}};
    TcpSegment syn = ClientSegment(port, kSyn, kClientIsn - 1, 0, 65535);
    syn.mss = 1460;
    auto c = std::make_unique<TcpConnection>(key, syn, TcpConfig{}, kServerIsn, wire);
    c->AwaitDecision(now);
    c->Accept(now);
    c->OnSegment(ClientSegment(port, kAck, kClientIsn, kServerIsn + 1, 65535), now);
    ASSERT_EQ(c->state(), TcpConnection::State::kEstablished);
    conns.push_back(std::move(c));
  }
  TcpConnection& stream = *conns[0];
  TcpConnection& paused = *conns[2];
  paused.OnSegment(ClientSegment(40003, kAck, kClientIsn, kServerIsn + 1, 0), now);
  std::vector<uint8_t> tick(100, 't');
  paused.Send(tick);
  paused.Flush(now);
  wire.Take();

  uint32_t delivered = 0;
  size_t most = 0;
  for (int ms = 0; ms < 5 * 60 * 1000; ++ms) {
    now = TimePoint{} + std::chrono::milliseconds(ms);
    ASSERT_EQ(stream.Send(tick), tick.size());
    stream.Flush(now);
    for (const TcpSegment& seg : wire.Take()) {
      if (seg.dst_port != 40001) {  // the paused reader's window probe: answer it
        paused.OnSegment(ClientSegment(40003, kAck, kClientIsn, kServerIsn + 1, 0), now);
        continue;
      }
      if (seg.seq == kServerIsn + 1 + delivered) delivered += uint32_t(seg.data.size());
    }
    stream.OnSegment(ClientSegment(40001, kAck, kClientIsn, kServerIsn + 1 + delivered, 65535), now);
    wire.heap.RunDue(now);
    most = std::max(most, wire.heap.size());
  }
  EXPECT_EQ(delivered, 5u * 60 * 1000 * tick.size()) << "the stream went through";
  EXPECT_FALSE(paused.closed());
  EXPECT_LE(most, conns.size()) << "entries beyond one per connection";
}

}  // namespace
}  // namespace vexa::engine

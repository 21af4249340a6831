// Loss recovery of one connection over a simulated path (tcp_path_sim.h), in simulated
// time: which losses are repaired by what, and how soon.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>

#include "tests/unit/engine/tcp_path_sim.h"

namespace vexa::engine {
namespace {

using namespace std::chrono_literals;
using test_support::SimPacket;
using test_support::TcpPathSim;

constexpr uint32_t kMss = 1460;
constexpr uint32_t kIsn = 7000;  // TcpPathSim's: data starts at kIsn + 1
uint32_t DataSeq(uint32_t offset) { return kIsn + 1 + offset; }

// Drops the first `times` transmissions of the data packet that starts at `seq`.
std::function<bool(const SimPacket&)> DropData(uint32_t seq, int times = 1) {
  auto left = std::make_shared<int>(times);
  return [seq, left](const SimPacket& p) {
    if (!p.to_client || p.data.empty() || p.seg.seq != seq || *left == 0) return false;
    --*left;
    return true;
  };
}

int TimesSent(const TcpPathSim& sim, uint32_t seq) {
  int n = 0;
  for (const SimPacket& p : sim.sent())
    if (!p.data.empty() && p.seg.seq == seq) ++n;
  return n;
}

// Random loss both ways: byte-exact, and quick: no loss waits long for a timer.
TEST(TcpRecoverySim, RandomLossDownloadIsByteExactAndQuick) {
  struct Case {
    bool sack;
    double loss;
    std::chrono::milliseconds within;
    uint64_t max_timeouts;
  } cases[] = {
      {true, 0.01, 100ms, 1},
      {true, 0.03, 200ms, 2},
      {false, 0.01, 150ms, 3},
      {false, 0.03, 300ms, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sack " << c.sack << " loss " << c.loss);
    TcpPathSim sim({.sack = c.sack});
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> roll(0, 1);
    sim.drop = [&](const SimPacket&) { return roll(rng) < c.loss; };
    const size_t bytes = 4 << 20;
    ASSERT_TRUE(sim.Download(bytes, 600s));
    EXPECT_EQ(sim.client().received, sim.Expected(bytes));
    EXPECT_LE(sim.now() - sim.start(), c.within) << "4 MiB over a 100 us round trip";
    const TcpRecoveryCounters& k = sim.conn().recovery_counters();
    EXPECT_GT(k.recoveries, 20u);
    EXPECT_LE(k.timeouts, c.max_timeouts) << "losses waited for the retransmission timer";
  }
}

// The last segments of a flight lost: no later segment can be SACKed, so RACK alone
// cannot see it; the tail-loss probe brings the SACK that shows it, well before any
// retransmission time-out.
TEST(TcpRecoverySim, TailLossIsRepairedByTheProbeWithoutATimeout) {
  TcpPathSim sim({});
  ASSERT_TRUE(sim.Download(40 * kMss));  // round-trip samples first
  TimePoint begin = sim.now();
  auto first = DropData(DataSeq(48 * kMss)), second = DropData(DataSeq(49 * kMss));
  sim.drop = [&](const SimPacket& p) { return first(p) || second(p); };
  ASSERT_TRUE(sim.Download(10 * kMss));
  EXPECT_EQ(sim.client().received, sim.Expected(50 * kMss));
  const TcpRecoveryCounters& k = sim.conn().recovery_counters();
  EXPECT_EQ(k.timeouts, 0u);
  EXPECT_EQ(k.loss_probes, 1u);
  EXPECT_LT(sim.now() - begin, 10ms) << "repaired after the probe's few milliseconds, not a time-out";
  EXPECT_EQ(TimesSent(sim, DataSeq(48 * kMss)), 2);
}

// A retransmission lost again: RACK sees it once a segment sent after it is SACKed, with
// no time-out.
TEST(TcpRecoverySim, LostRetransmissionIsFoundByRack) {
  TcpPathSim sim({});
  sim.drop = DropData(DataSeq(30 * kMss), 2);
  ASSERT_TRUE(sim.Download(400 * kMss));
  EXPECT_EQ(sim.client().received, sim.Expected(400 * kMss));
  EXPECT_EQ(TimesSent(sim, DataSeq(30 * kMss)), 3);
  EXPECT_EQ(sim.conn().recovery_counters().timeouts, 0u);
}

// The first segment lost: no cumulative ACK moves, but each segment the peer SACKs has
// left the network, so new data goes out on the first duplicate ACKs (limited
// transmit, RFC 3042), before the loss is even declared. The ACKs come 10 us apart,
// as from a link that carries one packet at a time, so each is handled on its own.
TEST(TcpRecoverySim, SackedSegmentsLetNewDataOutBeforeTheRetransmission) {
  TcpPathSim sim({});
  sim.drop = DropData(DataSeq(0));
  sim.extra_delay = [](const SimPacket& p) {
    return p.to_client ? std::chrono::microseconds{0} : std::chrono::microseconds{10 * p.index};
  };
  ASSERT_TRUE(sim.Download(40 * kMss));
  EXPECT_EQ(sim.client().received, sim.Expected(40 * kMss));
  size_t retransmission = 0, beyond_first_window = 0;
  for (size_t i = 0; i < sim.sent().size(); ++i) {
    const SimPacket& p = sim.sent()[i];
    if (p.data.empty()) continue;
    if (p.seg.seq == DataSeq(0) && i > 0 && !retransmission) retransmission = i;
    if (p.seg.seq == DataSeq(10 * kMss) && !beyond_first_window) beyond_first_window = i;
  }
  ASSERT_GT(retransmission, 0u);
  ASSERT_GT(beyond_first_window, 0u);
  EXPECT_LT(beyond_first_window, retransmission) << "no new data before the loss was repaired";
  EXPECT_EQ(sim.conn().recovery_counters().timeouts, 0u);
}

// The machine stalls: every ACK is held back for 60 ms, longer than the retransmission
// time-out. The time-out fires and resends one segment; the held ACKs then show the
// originals arrived, and the window's collapse is undone (F-RTO), not paid for.
TEST(TcpRecoverySim, TimeoutDuringAStallIsUndone) {
  TcpPathSim sim({});
  ASSERT_TRUE(sim.Download(400 * kMss));
  uint32_t cwnd_before = sim.conn().congestion_window();
  TimePoint stall_from = sim.now(), stall_to = sim.now() + 60ms;
  sim.extra_delay = [&](const SimPacket& p) {
    TimePoint t = sim.now();
    return !p.to_client && t >= stall_from && t < stall_to
               ? std::chrono::duration_cast<std::chrono::microseconds>(stall_to - t)
               : std::chrono::microseconds{0};
  };
  uint64_t retransmits_before = sim.conn().recovery_counters().retransmits;
  ASSERT_TRUE(sim.Download(400 * kMss));
  sim.RunUntil(stall_to + 50ms);  // the held ACKs come in
  EXPECT_EQ(sim.client().received, sim.Expected(800 * kMss));
  const TcpRecoveryCounters& k = sim.conn().recovery_counters();
  EXPECT_EQ(k.timeouts, 1u);
  EXPECT_EQ(k.undone, 1u);
  EXPECT_LE(k.retransmits - retransmits_before, 2u) << "the stall cost more than the time-out's segment";
  EXPECT_GE(sim.conn().congestion_window(), cwnd_before) << "the window stayed collapsed";
}

// A lone segment the peer sits on for its delayed-ACK time (Windows: 200 ms) is not
// resent meanwhile: neither the probe nor the time-out fires before the ACK comes.
TEST(TcpRecoverySim, DelayedAckOfALoneSegmentIsWaitedFor) {
  TcpPathSim sim({});
  ASSERT_TRUE(sim.Download(40 * kMss));
  sim.client().delayed_ack = 200ms;
  uint64_t before = sim.conn().recovery_counters().retransmits;
  ASSERT_TRUE(sim.Download(500));
  sim.RunUntil(sim.now() + 300ms);
  EXPECT_EQ(sim.client().received, sim.Expected(40 * kMss + 500));
  EXPECT_EQ(sim.conn().recovery_counters().retransmits, before);
  EXPECT_EQ(sim.conn().recovery_counters().loss_probes, 0u);
  EXPECT_FALSE(sim.conn().Deadline()) << "all acknowledged: no timer left";
}

// A segment overtaken by later ones is no loss: the first time RACK cannot tell and
// resends it, the peer's D-SACK shows the resend was needless and undoes the reduction,
// and from then on RACK waits a reordering window before it calls a segment lost.
TEST(TcpRecoverySim, ReorderingIsLearnedFromTheDsack) {
  TcpPathSim sim({});
  ASSERT_TRUE(sim.Download(40 * kMss));
  std::set<uint32_t> late = {DataSeq(60 * kMss), DataSeq(200 * kMss)};
  sim.extra_delay = [&](const SimPacket& p) {
    bool hold = p.to_client && !p.data.empty() && late.count(p.seg.seq) && p.seg.seq != 0;
    if (hold) late.erase(p.seg.seq);  // only its first transmission is late
    return hold ? std::chrono::microseconds{30} : std::chrono::microseconds{0};
  };
  ASSERT_TRUE(sim.Download(400 * kMss));
  EXPECT_EQ(sim.client().received, sim.Expected(440 * kMss));
  EXPECT_EQ(TimesSent(sim, DataSeq(60 * kMss)), 2) << "the first reordering looks like a loss";
  EXPECT_EQ(TimesSent(sim, DataSeq(200 * kMss)), 1) << "the second is waited for";
  EXPECT_EQ(sim.conn().recovery_counters().undone, 1u);
}

}  // namespace
}  // namespace vexa::engine

// Loss recovery of one connection over a simulated path (tcp_path_sim.h): which losses
// are repaired by what, in simulated time.
#include <gtest/gtest.h>

#include <random>

#include "tests/unit/engine/tcp_path_sim.h"

namespace vexatun {
namespace {

using namespace std::chrono_literals;
using test_support::SimPacket;
using test_support::TcpPathSim;

TEST(TcpRecoverySim, RandomLossDownloadIsByteExact) {
  struct Case {
    bool sack;
    double loss;
  } cases[] = {{true, 0.01}, {true, 0.03}, {false, 0.01}, {false, 0.03}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sack " << c.sack << " loss " << c.loss);
    TcpPathSim sim({.sack = c.sack});
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> roll(0, 1);
    sim.drop = [&](const SimPacket&) { return roll(rng) < c.loss; };
    const size_t bytes = 4 << 20;
    ASSERT_TRUE(sim.Download(bytes, 600s));
    EXPECT_EQ(sim.client().received, sim.Expected(bytes));
    auto& k = sim.conn().recovery_counters();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(sim.now() - sim.start());
    std::printf("sack %d loss %.2f: %lld ms retransmits %llu timeouts %llu probes %llu recoveries %llu undone %llu\n",
                c.sack, c.loss, (long long)took.count(), (unsigned long long)k.retransmits,
                (unsigned long long)k.timeouts, (unsigned long long)k.loss_probes,
                (unsigned long long)k.recoveries, (unsigned long long)k.undone);
  }
}

}  // namespace
}  // namespace vexatun

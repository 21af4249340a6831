#include "engine/tcp/sack_scoreboard.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexa::engine {
namespace {

std::vector<SackBlock> Ranges(const SackScoreboard& b) {
  std::vector<SackBlock> out;
  for (size_t i = 0; i < b.size(); ++i) out.push_back({b[i].start, b[i].end});
  return out;
}

struct Board {
  SackScoreboard board;
  TimePoint t{};
  // Entries of these sizes, from `start` on, sent in order, each a microsecond later.
  explicit Board(uint32_t start, std::vector<uint32_t> sizes) {
    for (uint32_t n : sizes) {
      t += std::chrono::microseconds{1};
      board.OnSent(start, start + n, t);
      start += n;
    }
  }
};

// SACK blocks split entries where they end inside them; what was already held is not
// reported again; the counts follow every change.
TEST(SackScoreboard, BlocksSplitEntriesAndCountOnce) {
  Board b(1000, {1000, 1000, 3000, 1000});  // [1000,2000) [2000,3000) [3000,6000) [6000,7000)
  std::vector<SackBlock> delivered;
  auto note = [&](const SentSegment& s) { delivered.push_back({s.start, s.end}); };
  EXPECT_EQ(b.board.Sack(2500, 4000, note), 1500u);
  EXPECT_EQ(delivered, (std::vector<SackBlock>{{2500, 3000}, {3000, 4000}}));
  EXPECT_EQ(Ranges(b.board), (std::vector<SackBlock>{
                                 {1000, 2000}, {2000, 2500}, {2500, 3000}, {3000, 4000}, {4000, 6000}, {6000, 7000}}));
  EXPECT_EQ(b.board.sacked_bytes(), 1500u);
  EXPECT_EQ(b.board.highest_sacked(), 4000u);
  delivered.clear();
  EXPECT_EQ(b.board.Sack(2000, 4500, note), 1000u) << "only what was not held before";
  EXPECT_EQ(delivered, (std::vector<SackBlock>{{2000, 2500}, {4000, 4500}}));
  // Blocks outside what is in flight, or turned around, change nothing.
  EXPECT_EQ(b.board.Sack(7000, 9000, note), 0u);
  EXPECT_EQ(b.board.Sack(5000, 4800, note), 0u);
  EXPECT_EQ(b.board.Sack(500, 900, note), 0u);

  // Loss marks: SACKed entries are never lost; the pipe's parts add up.
  b.board.MarkLost(0);
  EXPECT_EQ(b.board.lost_bytes(), 1000u);
  EXPECT_EQ(b.board.NextLost(), 0u);
  b.board.Retransmitted(0, b.t);
  EXPECT_EQ(b.board.lost_bytes(), 0u);
  EXPECT_TRUE(b.board[0].retransmitted());
  EXPECT_EQ(b.board.NextLost(), SackScoreboard::kNotFound);
  b.board.MarkAllLost(false);
  EXPECT_EQ(b.board.lost_bytes(), 6000u - 2500u) << "all but what the peer holds";
  b.board.UnmarkLostOriginals();
  EXPECT_EQ(b.board.lost_bytes(), 1000u) << "the entry sent again stays lost";
  b.board.MarkAllLost(true);
  EXPECT_EQ(b.board.sacked_bytes(), 0u) << "SACKs forgotten (the peer may have dropped them)";
  EXPECT_EQ(b.board.lost_bytes(), 6000u);

  // The cumulative ACK: whole entries leave, one it ends inside keeps its rest.
  delivered.clear();
  b.board.AckTo(2200, note);
  EXPECT_EQ(delivered, (std::vector<SackBlock>{{1000, 2000}, {2000, 2200}}));
  EXPECT_EQ(Ranges(b.board).front(), (SackBlock{2200, 2500}));
  EXPECT_EQ(b.board.lost_bytes(), 7000u - 2200u);
}

// Segments sent in one flush make one entry; a SACK block splits it, and what is sent
// later, or after a retransmission, starts an entry of its own.
TEST(SackScoreboard, SegmentsSentTogetherShareAnEntry) {
  SackScoreboard board;
  TimePoint t{};
  for (uint32_t seq = 0; seq < 4000; seq += 1000) board.OnSent(seq, seq + 1000, t);
  EXPECT_EQ(Ranges(board), (std::vector<SackBlock>{{0, 4000}}));
  EXPECT_EQ(board.Sack(1000, 2000, [](const SentSegment&) {}), 1000u);
  EXPECT_EQ(Ranges(board), (std::vector<SackBlock>{{0, 1000}, {1000, 2000}, {2000, 4000}}));
  board.OnSent(4000, 5000, t);  // extends the untouched last entry
  EXPECT_EQ(Ranges(board).back(), (SackBlock{2000, 5000}));
  board.Retransmitted(2, t);
  board.OnSent(5000, 6000, t);
  EXPECT_EQ(Ranges(board).back(), (SackBlock{5000, 6000})) << "a retransmitted entry is not extended";
  board.OnSent(6000, 7000, t + std::chrono::microseconds{1});
  EXPECT_EQ(Ranges(board).back(), (SackBlock{6000, 7000})) << "sent later";
}

// Sequence numbers wrap: lookups and order hold across 2^32.
TEST(SackScoreboard, WorksAcrossTheSequenceWrap) {
  Board b(0xFFFFF000, {0x800, 0x800, 0x800, 0x800});  // ends at 0x1000
  EXPECT_EQ(b.board.Find(0xFFFFF900), 1u);
  EXPECT_EQ(b.board.Find(0x00000100), 2u);
  EXPECT_EQ(b.board.Find(0x00001000), SackScoreboard::kNotFound);
  int n = 0;
  EXPECT_EQ(b.board.Sack(0xFFFFFC00, 0x00000400, [&](const SentSegment&) { ++n; }), 0x800u);
  EXPECT_EQ(n, 2);
  b.board.AckTo(0x00000800, [](const SentSegment&) {});
  EXPECT_EQ(b.board.size(), 1u);
  EXPECT_EQ(b.board.sacked_bytes(), 0u);
}

}  // namespace
}  // namespace vexa::engine

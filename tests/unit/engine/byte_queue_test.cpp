#include "engine/base/byte_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

namespace vexa::engine {
namespace {

TEST(ByteQueue, KeepsOrderAcrossChunksAndPeeksAtOffsets) {
  std::vector<uint8_t> data(300000);
  std::iota(data.begin(), data.end(), 0);
  ByteQueue q;
  for (size_t off = 0; off < data.size(); off += 777)
    q.Append({data.data() + off, std::min<size_t>(777, data.size() - off)});
  ASSERT_EQ(q.size(), data.size());
  std::vector<uint8_t> read;
  for (size_t off = 0; off < q.size();) {
    auto s = q.Peek(off, 5000);
    ASSERT_FALSE(s.empty());
    read.insert(read.end(), s.begin(), s.end());
    off += s.size();
  }
  EXPECT_EQ(read, data);
  q.Consume(123457);
  EXPECT_EQ(q.Peek(0, 1)[0], data[123457]);
  q.Consume(q.size());
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.Peek(0, 10).empty());
  q.Append({data.data(), 3});  // usable again after draining
  EXPECT_EQ(q.size(), 3u);
}

// The last bytes go back (a segment whose checksum turned out wrong): across chunk
// boundaries, with a read cursor in a chunk that goes, and appends continue after them.
TEST(ByteQueue, DropBackTakesBackTheLastBytes) {
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 301);
  ByteQueue q;
  for (size_t off = 0; off < data.size(); off += 777)
    q.Append({data.data() + off, std::min<size_t>(777, data.size() - off)});
  q.Consume(1000);
  size_t first = 1000;  // data index of the queue's front
  for (size_t n : {size_t(0), size_t(1), size_t(777), size_t(65536 + 5), size_t(3)}) {
    std::span<const uint8_t> spans[4];
    size_t covered = 0;
    q.Spans(q.size() - 10, 10, spans, 4, &covered);  // the cursor now points near the end
    size_t before = q.size();
    q.DropBack(n);
    ASSERT_EQ(q.size(), before - n) << n;
    std::vector<uint8_t> read;
    for (size_t off = 0; off < q.size();) {
      size_t count = q.Spans(off, q.size() - off, spans, 4, &covered);
      ASSERT_GT(count, 0u);
      for (size_t i = 0; i < count; ++i) read.insert(read.end(), spans[i].begin(), spans[i].end());
      off += covered;
    }
    ASSERT_TRUE(std::equal(read.begin(), read.end(), data.begin() + first)) << n;
  }
  size_t end = first + q.size();
  q.Append({data.data() + end, 5000});
  EXPECT_EQ(q.Peek(q.size() - 5000, 1)[0], data[end]);
  EXPECT_EQ(q.Peek(q.size() - 1, 1)[0], data[end + 4999]);
  q.DropBack(q.size() + 10);
  EXPECT_TRUE(q.empty());
  q.Append({data.data(), 3});
  EXPECT_EQ(q.size(), 3u);
}

// Room for a few bytes about to be appended is a small chunk, as Append would take: a
// connection holding a short request does not hold 64 KiB for it.
TEST(ByteQueue, RoomToAppendIsSizedLikeAnAppend) {
  ByteQueue q;
  std::span<uint8_t> room[2];
  ASSERT_EQ(q.ReserveToAppend(100, room, 2), 1u);
  EXPECT_GE(room[0].size(), 100u);
  EXPECT_LE(room[0].size(), 2048u);
  std::memset(room[0].data(), 7, 100);
  q.Commit(100);
  ASSERT_EQ(q.size(), 100u);
  // A full-size segment behind it: the rest of the chunk, then one that holds the rest.
  std::vector<uint8_t> segment(8960, 9);
  size_t pieces = q.ReserveToAppend(segment.size(), room, 2);
  size_t total = 0;
  for (size_t i = 0; i < pieces; ++i) total += room[i].size();
  ASSERT_GE(total, segment.size());
  size_t at = 0;
  for (size_t i = 0; i < pieces && at < segment.size(); ++i) {
    size_t take = std::min(room[i].size(), segment.size() - at);
    std::memcpy(room[i].data(), segment.data() + at, take);
    at += take;
  }
  q.Commit(segment.size());
  EXPECT_EQ(q.size(), 100u + segment.size());
  EXPECT_EQ(q.Peek(99, 1)[0], 7);
  EXPECT_EQ(q.Peek(100, 1)[0], 9);
  EXPECT_EQ(q.Peek(q.size() - 1, 1)[0], 9);
}

// A socket reads straight into reserved room; only what it wrote is queued, the rest of
// the room is given back, and pieces of an odd range come out byte-exact.
TEST(ByteQueue, ReservedRoomQueuesOnlyWhatWasCommitted) {
  std::vector<uint8_t> data(200000);
  std::iota(data.begin(), data.end(), 7);
  ByteQueue q;
  q.Append({data.data(), 1000});  // the tail chunk has room left
  size_t at = 1000;
  for (size_t commit : {size_t(0), size_t(5), size_t(70000), size_t(129000 - 5)}) {
    std::span<uint8_t> room[4];
    size_t n = q.Reserve(commit + 1, room, 4);
    ASSERT_GT(n, 0u);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) total += room[i].size();
    ASSERT_GE(total, commit + 1);
    size_t left = commit;
    for (size_t i = 0; i < n && left; ++i) {
      size_t k = std::min(left, room[i].size());
      std::memcpy(room[i].data(), data.data() + at + (commit - left), k);
      left -= k;
    }
    q.Commit(commit);
    at += commit;
    ASSERT_EQ(q.size(), at) << "after committing " << commit;
  }
  // Gather an odd range in pieces, as a segment is sent.
  std::span<const uint8_t> pieces[8];
  size_t covered = 0;
  size_t count = q.Spans(999, 100001, pieces, 8, &covered);
  ASSERT_EQ(covered, 100001u);
  std::vector<uint8_t> got;
  for (size_t i = 0; i < count; ++i) got.insert(got.end(), pieces[i].begin(), pieces[i].end());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 999));
  // Too few pieces allowed: the range is cut short, never wrong.
  count = q.Spans(0, q.size(), pieces, 1, &covered);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(covered, pieces[0].size());
  q.Consume(q.size());
  EXPECT_TRUE(q.empty());
  // Room reserved on an empty queue and not used leaves it empty.
  std::span<uint8_t> room[2];
  q.Reserve(10, room, 2);
  q.Commit(0);
  EXPECT_TRUE(q.empty());
  q.Append({data.data(), 3});
  EXPECT_EQ(q.Peek(0, 3)[2], data[2]);
}

// A send queue's life: appends and socket reads at the tail, segments gathered at
// offsets that mostly move forward (sending) and sometimes jump back (retransmission),
// acknowledged bytes consumed from the front. Every gather must match a plain copy.
TEST(ByteQueue, GathersAtAnyOffsetWhileTheQueueMoves) {
  std::mt19937 rng(20);
  auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
  ByteQueue q;
  std::deque<uint8_t> model;
  uint8_t next = 0;
  size_t send_at = 0;  // the offset of the next segment, as a connection keeps it
  for (int step = 0; step < 5000; ++step) {
    switch (pick(0, 9)) {
      case 0:
      case 1: {  // a short append
        std::vector<uint8_t> data(pick(1, 5000));
        for (auto& b : data) model.push_back(b = next++);
        q.Append(data);
        break;
      }
      case 2: {  // a socket read into reserved room
        std::span<uint8_t> room[4];
        size_t pieces = q.Reserve(pick(1, 100000), room, pick(1, 4));
        size_t used = 0, want = pick(0, 70000);
        for (size_t i = 0; i < pieces && used < want; ++i) {
          size_t k = std::min(room[i].size(), want - used);
          for (size_t j = 0; j < k; ++j) model.push_back(room[i][j] = next++);
          used += k;
        }
        q.Commit(used);
        break;
      }
      case 3: {  // an acknowledgement
        size_t n = pick(0, std::min<size_t>(model.size(), 20000));
        q.Consume(n);
        model.erase(model.begin(), model.begin() + long(n));
        send_at = send_at > n ? send_at - n : 0;
        break;
      }
      case 4:  // a retransmission from the front
        send_at = pick(0, model.size());
        break;
      default: {  // the next segment
        size_t len = pick(1, 9000);
        std::span<const uint8_t> pieces[40];
        size_t covered = 0;
        size_t count = q.Spans(send_at, len, pieces, 40, &covered);
        ASSERT_EQ(covered, std::min(len, model.size() > send_at ? model.size() - send_at : 0)) << "step " << step;
        size_t at = send_at;
        for (size_t i = 0; i < count; ++i) {
          ASSERT_TRUE(std::equal(pieces[i].begin(), pieces[i].end(), model.begin() + long(at))) << "step " << step;
          at += pieces[i].size();
        }
        send_at += covered;
        break;
      }
    }
    ASSERT_EQ(q.size(), model.size());
  }
}

}  // namespace
}  // namespace vexa::engine

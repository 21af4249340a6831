#include "engine/byte_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace vexatun {
namespace {

TEST(ByteQueue, KeepsOrderAcrossChunksAndPeeksAtOffsets) {
  std::vector<uint8_t> data(300000);
  std::iota(data.begin(), data.end(), 0);
  ByteQueue q;
  for (size_t off = 0; off < data.size(); off += 777) q.Append({data.data() + off, std::min<size_t>(777, data.size() - off)});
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

}  // namespace
}  // namespace vexatun

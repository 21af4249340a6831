#include "engine/byte_queue.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vexatun

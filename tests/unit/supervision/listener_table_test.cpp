/*
 * FindListeningPid is exercised against raw byte tables built by hand: a 4-byte row count followed
 * by 24-byte rows of state, local address, local port and owning pid. The tests cover which rows
 * match (listening state, a wildcard or loopback address, the asked port, first match wins), the
 * network byte order of the port, and reading that stays inside the buffer whatever count the
 * header claims.
 */
#include "helper/supervision/listener_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vexa::helper::supervision {
namespace {

// State 2 is listening and 5 is established, as in the TCP state numbering.
struct Row {
  uint32_t state;
  uint8_t addr[4];
  uint16_t port;
  uint32_t pid;
};

// Builds table bytes as GetExtendedTcpTable lays them out on a little-endian machine.
std::vector<std::byte> Table(const std::vector<Row>& rows, uint32_t claimed_count = ~0u) {
  // Each row is six 4-byte fields; the remote address and remote port stay zero. A claimed_count
  // of ~0u writes the real row count, and any other value lets the header claim more rows than are
  // present.
  std::vector<std::byte> bytes(4 + 24 * rows.size());
  uint32_t count = claimed_count == ~0u ? static_cast<uint32_t>(rows.size()) : claimed_count;
  std::memcpy(bytes.data(), &count, 4);
  for (size_t i = 0; i < rows.size(); ++i) {
    std::byte* row = bytes.data() + 4 + 24 * i;
    std::memcpy(row, &rows[i].state, 4);
    std::memcpy(row + 4, rows[i].addr, 4);
    // The port goes into the first two bytes of its field, high byte first: 7897 = 0x1ED9 gives 1E
    // D9.
    const uint8_t port[4] = {uint8_t(rows[i].port >> 8), uint8_t(rows[i].port & 0xff), 0, 0};
    std::memcpy(row + 8, port, 4);
    std::memcpy(row + 20, &rows[i].pid, 4);
  }
  return bytes;
}

TEST(FindListeningPid, FirstListenerOnAnyOrLoopbackWins) {
  auto table = Table({
      {5, {127, 0, 0, 1}, 7897, 10},    // established, not a listener
      {2, {192, 168, 1, 5}, 7897, 11},  // LAN address only
      {2, {127, 0, 0, 1}, 7898, 12},    // other port
      {2, {0, 0, 0, 0}, 7897, 13},      // the match
      {2, {127, 0, 0, 1}, 7897, 14},    // later match
  });
  EXPECT_EQ(FindListeningPid(table, 7897), 13u);
  EXPECT_EQ(FindListeningPid(table, 7898), 12u);
  EXPECT_EQ(FindListeningPid(table, 1), std::nullopt);
}

TEST(FindListeningPid, PortIsReadInNetworkByteOrder) {
  auto table = Table({{2, {127, 0, 0, 1}, 0x1ED9, 7}});  // 7897
  EXPECT_EQ(FindListeningPid(table, 7897), 7u);
  // 0xD91E is what a little-endian read of the same bytes would give, and it finds nothing.
  EXPECT_EQ(FindListeningPid(table, 0xD91E), std::nullopt);
}

TEST(FindListeningPid, NeverReadsPastTheReturnedSize) {
  // The header claims 1000 rows but only two exist, so the search stops at the end of the buffer.
  auto table = Table({{2, {127, 0, 0, 1}, 1000, 1}, {2, {127, 0, 0, 1}, 7897, 2}}, 1000);
  EXPECT_EQ(FindListeningPid(table, 7897), 2u);  // count too large: rows inside still read
  table.resize(table.size() - 1);                // second row truncated by one byte
  EXPECT_EQ(FindListeningPid(table, 7897), std::nullopt);
  EXPECT_EQ(FindListeningPid(table, 1000), 1u);
  // Three bytes cannot even hold the count, so nothing is found.
  EXPECT_EQ(FindListeningPid(std::span(table.data(), 3), 1000), std::nullopt);
  EXPECT_EQ(FindListeningPid({}, 1000), std::nullopt);
}

}  // namespace
}  // namespace vexa::helper::supervision

/*
 * Walks the raw listener table to find the pid that owns an IPv4 listener on one port. Each field
 * is read by offset with memcpy, so the buffer need not be aligned. Within each row, the state
 * sits at +0, the local address at +4, the local port at +8 and the pid at +20.
 */
#include "helper/supervision/listener_table.h"

#include <cstring>

namespace vexa::helper::supervision {
namespace {

constexpr size_t kHeader = 4;
constexpr size_t kRow = 24;

uint32_t Field(std::span<const std::byte> table, size_t offset) {
  uint32_t value;
  std::memcpy(&value, table.data() + offset, sizeof value);
  return value;  // the table is in host order except for addresses and ports
}

// Address bytes as they lie in memory: 127.0.0.1 is 7f 00 00 01.
bool AcceptedLocalAddress(std::span<const std::byte> table, size_t offset) {
  const auto* b = reinterpret_cast<const unsigned char*>(table.data() + offset);
  bool any = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  bool loopback = b[0] == 127 && b[1] == 0 && b[2] == 0 && b[3] == 1;
  return any || loopback;
}

uint16_t PortField(std::span<const std::byte> table, size_t offset) {
  const auto* b = reinterpret_cast<const unsigned char*>(table.data() + offset);
  // The port is big-endian in the first two bytes of its field: bytes 1e d9 give 7897.
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace

std::optional<uint32_t> FindListeningPid(std::span<const std::byte> table, int port) {
  // Rejects tables too short to hold a count and ports outside 1..65535.
  if (table.size() < kHeader || port <= 0 || port > 0xFFFF) return std::nullopt;
  const uint32_t count = Field(table, 0);
  for (uint64_t i = 0; i < count; ++i) {
    // The end is computed in 64 bits so a huge claimed count cannot overflow. A 52-byte table
    // holds rows 0 and 1 (4 + 24 * 2), and row 2 would need 76 bytes, so the walk stops there.
    const uint64_t end = kHeader + kRow * (i + 1);
    if (end > table.size()) break;
    const size_t row = static_cast<size_t>(kHeader + kRow * i);
    if (Field(table, row) != kTcpStateListen) continue;
    if (PortField(table, row + 8) != port) continue;
    // A listener on another address with the right port is skipped, and the walk goes on to later
    // rows.
    if (!AcceptedLocalAddress(table, row + 4)) continue;
    return Field(table, row + 20);
  }
  return std::nullopt;
}

}  // namespace vexa::helper::supervision

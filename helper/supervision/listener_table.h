#pragma once
// Reading the IPv4 TCP listener table with owning process IDs, as GetExtendedTcpTable
// returns it (TCP_TABLE_OWNER_PID_LISTENER): a 32-bit row count followed by 24-byte rows
// of six 32-bit fields (state, local address, local port, remote address, remote port,
// owning pid). Addresses are in network byte order; ports in network byte order in the
// low 16 bits. Portable: the Windows binding hands the bytes it got to this walk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexa::helper::supervision {

inline constexpr uint32_t kTcpStateListen = 2;

// The pid of the first row in table order that listens on `port` on 0.0.0.0 or
// 127.0.0.1. Rows are read only while they lie wholly within `table`, whatever the row
// count claims.
std::optional<uint32_t> FindListeningPid(std::span<const std::byte> table, int port);

}  // namespace vexa::helper::supervision

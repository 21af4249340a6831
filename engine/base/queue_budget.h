#pragma once
// One memory budget for the byte queues of every connection of a stack (what they hold
// towards the client, from it, and out of order). Connections charge what they hold;
// as the budget fills, the room they offer (receive windows, send space that lets the
// relay read its socket) shrinks to nothing, except for a small floor per queue so
// that every connection keeps moving while others sit on their bytes. Plain data,
// owned by the stack, stack thread only.
#include <algorithm>
#include <cstdint>

namespace vexa::engine {

struct QueueBudget {
  uint64_t limit = 0;  // bytes; 0: unlimited
  uint64_t used = 0;

  // How many more bytes a queue that holds `held` may take: what the budget has left,
  // but at least what brings it up to `floor`.
  uint64_t Room(uint64_t held, uint64_t floor) const {
    if (limit == 0) return UINT64_MAX;
    uint64_t left = used < limit ? limit - used : 0;
    return std::max(left, held < floor ? floor - held : 0);
  }
};

}  // namespace vexa::engine

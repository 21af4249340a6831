#pragma once
// Packets a device could not hand to the system at once, because its ring was full,
// kept in order until the ring has room again. While any are held the device counts as
// congested, and the stack holds back the connections' data (back-pressure) instead of
// losing it; what still comes beyond the bound is dropped and counted.
//
// Not thread-safe: the stack thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vexa::engine {

class SendBacklog {
 public:
  explicit SendBacklog(size_t max_bytes) : max_bytes_(max_bytes) {}

  bool empty() const { return packets_.empty(); }
  size_t bytes() const { return bytes_; }
  uint64_t dropped() const { return dropped_; }

  // Room for one packet of `size` bytes behind the others; empty, and counted as a
  // drop, when the backlog is full.
  std::span<uint8_t> Hold(size_t size);
  // Hands the packets to `send(std::span<const uint8_t>) -> bool` from the oldest on,
  // until it refuses one (that one stays first). Returns whether all went.
  template <class F>
  bool Drain(F&& send);
  void Clear();

 private:
  std::deque<std::vector<uint8_t>> packets_;
  size_t bytes_ = 0;
  size_t max_bytes_;
  uint64_t dropped_ = 0;
};

template <class F>
bool SendBacklog::Drain(F&& send) {
  while (!packets_.empty()) {
    const std::vector<uint8_t>& p = packets_.front();
    if (!send(std::span<const uint8_t>(p))) return false;
    bytes_ -= p.size();
    packets_.pop_front();
  }
  return true;
}

}  // namespace vexa::engine

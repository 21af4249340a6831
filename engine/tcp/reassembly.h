#pragma once
// The receiver's data that arrived beyond a hole, kept until the hole fills, and the
// SACK blocks (RFC 2018) that tell the sender what is held: the block of the latest
// arrival first, then the others, most recent first, four at most (what the options
// hold without timestamps). A segment that arrives twice is reported once in a D-SACK
// block (RFC 2883) leading the next ACK, so that the sender learns its retransmission
// was not needed.
//
// Owned by one TcpConnection; stack thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "engine/header/packet.h"
#include "engine/tcp/sequence.h"

namespace vexa::engine {

class Reassembly {
 public:
  bool empty() const { return segments_.empty(); }
  size_t bytes() const { return bytes_; }

  // Keeps [seq, seq + data.size()), which lies beyond `rcv_nxt`, while at most `limit`
  // bytes are held. A segment held already is reported as a duplicate instead.
  void Insert(uint32_t seq, std::span<const uint8_t> data, size_t limit);
  // Hands the held data that continues `rcv_nxt` to `deliver(span)` in order, and
  // forgets what lies below the new next number. Returns that number.
  template <class F>
  uint32_t Pull(uint32_t rcv_nxt, F&& deliver);
  // [left, right) arrived again: reported in the next ACK.
  void ReportDuplicate(uint32_t left, uint32_t right);
  // The blocks for the next ACK (a pending D-SACK block first, given once); returns the
  // count, at most `max`.
  size_t TakeBlocks(SackBlock* out, size_t max);
  size_t pending_blocks() const { return block_count_ + (dsack_pending_ ? 1 : 0); }
  // The end of the forward-most block reported, if any.
  bool HighestEnd(uint32_t* end) const;

  void Clear();

 private:
  void NoteBlock(uint32_t left, uint32_t right);
  void DropBlocksBelow(uint32_t seq);

  // Held segments by sequence number, in sequence order (across the 2^32 wrap too).
  std::map<uint32_t, std::vector<uint8_t>, SeqLess> segments_;
  size_t bytes_ = 0;
  SackBlock blocks_[kMaxSackBlocks];  // most recent first
  size_t block_count_ = 0;
  SackBlock dsack_{};
  bool dsack_pending_ = false;
};

template <class F>
uint32_t Reassembly::Pull(uint32_t rcv_nxt, F&& deliver) {
  while (!segments_.empty()) {
    auto it = segments_.begin();
    uint32_t s = it->first;
    uint32_t e = s + uint32_t(it->second.size());
    if (SeqGt(s, rcv_nxt)) break;
    if (SeqGt(e, rcv_nxt)) {
      std::span<const uint8_t> rest(it->second);
      deliver(rest.subspan(rcv_nxt - s));
      rcv_nxt = e;
    }
    bytes_ -= it->second.size();
    segments_.erase(it);
  }
  DropBlocksBelow(rcv_nxt);
  return rcv_nxt;
}

}  // namespace vexa::engine

/*
 * Holds out-of-order received data in a sequence-ordered map under a byte limit, and keeps the
 * SACK blocks describing it, latest arrival first, plus one pending D-SACK block. Insert stores a
 * segment and folds it into the blocks, Pull delivers and trims them, and TakeBlocks hands the
 * D-SACK out once, ahead of the blocks.
 */
#include "engine/tcp/reassembly.h"

#include <algorithm>

namespace vexa::engine {

void Reassembly::Insert(uint32_t seq, std::span<const uint8_t> data, size_t limit) {
  if (data.empty()) return;
  uint32_t end = seq + uint32_t(data.size());
  // A segment at the same start that is no longer than the held one is a duplicate; a longer one
  // replaces it.
  auto it = segments_.find(seq);
  if (it != segments_.end() && it->second.size() >= data.size()) {
    ReportDuplicate(seq, end);
    return;
  }
  if (bytes_ + data.size() > limit) return;
  if (it != segments_.end()) bytes_ -= it->second.size();
  segments_[seq].assign(data.begin(), data.end());
  bytes_ += data.size();
  NoteBlock(seq, end);
}

void Reassembly::NoteBlock(uint32_t left, uint32_t right) {
  // The new block absorbs every block it touches, and goes first (RFC 2018 section 4).
  SackBlock merged{left, right};
  size_t kept = 0;
  SackBlock rest[kMaxSackBlocks];
  for (size_t i = 0; i < block_count_; ++i) {
    const SackBlock& b = blocks_[i];
    // Adjacent blocks count as touching too: holding [100,200) and [300,400), the arrival
    // [200,300) merges all three into [100,400).
    if (SeqLe(b.left, merged.right) && SeqGe(b.right, merged.left)) {
      merged.left = SeqMin(merged.left, b.left);
      merged.right = SeqMax(merged.right, b.right);
    } else {
      rest[kept++] = b;
    }
  }
  blocks_[0] = merged;
  // Past the cap, the oldest blocks at the end of rest are dropped.
  block_count_ = 1 + std::min(kept, kMaxSackBlocks - 1);
  std::copy(rest, rest + block_count_ - 1, blocks_ + 1);
}

void Reassembly::DropBlocksBelow(uint32_t seq) {
  size_t kept = 0;
  for (size_t i = 0; i < block_count_; ++i) {
    SackBlock b = blocks_[i];
    if (SeqLe(b.right, seq)) continue;
    // A block straddling seq is trimmed: [100,400) below 250 becomes [250,400).
    if (SeqLt(b.left, seq)) b.left = seq;
    blocks_[kept++] = b;
  }
  block_count_ = kept;
}

void Reassembly::ReportDuplicate(uint32_t left, uint32_t right) {
  if (SeqGe(left, right)) return;
  dsack_ = {left, right};
  dsack_pending_ = true;
}

size_t Reassembly::TakeBlocks(SackBlock* out, size_t max) {
  size_t n = 0;
  if (dsack_pending_ && n < max) {
    out[n++] = dsack_;
    dsack_pending_ = false;
  }
  for (size_t i = 0; i < block_count_ && n < max; ++i) {
    // Skips a block identical to the first one given, so a D-SACK equal to a held block is not
    // sent twice.
    if (n > 0 && out[0] == blocks_[i]) continue;
    out[n++] = blocks_[i];
  }
  return n;
}

bool Reassembly::HighestEnd(uint32_t* end) const {
  if (block_count_ == 0) return false;
  uint32_t best = blocks_[0].right;
  // Blocks are in recency order, not sequence order, so every one is checked.
  for (size_t i = 1; i < block_count_; ++i) best = SeqMax(best, blocks_[i].right);
  *end = best;
  return true;
}

void Reassembly::Clear() {
  segments_.clear();
  bytes_ = 0;
  block_count_ = 0;
  dsack_pending_ = false;
}

}  // namespace vexa::engine

#pragma once
// The sender's record of what is in the network: one entry per flush of new data as it
// left (the segments or super-packets sent together, at one time), from the first
// unacknowledged byte to the last sent, in sequence order. Each says when it was last
// sent, whether it was ever sent again, whether the peer holds it (SACK, RFC 2018) and
// whether it is deemed lost and waits to be sent again. From it come the bytes in flight
// (RFC 6675's pipe), the next retransmission, and the segments RACK judges (rack.h).
//
// An entry is split where a SACK block or a partial retransmission ends inside it.
// Entries are kept in a vector used as a queue: acknowledged ones leave from the front.
// Owned by one TcpConnection; stack thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/clock.h"
#include "engine/tcp/sequence.h"

namespace vexa::engine {

struct SentSegment {
  enum : uint8_t { kSacked = 1, kLost = 2, kRetransmitted = 4 };
  uint32_t start = 0;
  uint32_t end = 0;  // exclusive; a FIN takes one number
  TimePoint sent{};  // the last transmission
  uint8_t flags = 0;

  uint32_t size() const { return end - start; }
  bool sacked() const { return flags & kSacked; }
  bool lost() const { return flags & kLost; }
  bool retransmitted() const { return flags & kRetransmitted; }
};

class SackScoreboard {
 public:
  static constexpr size_t kNotFound = SIZE_MAX;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  SentSegment& operator[](size_t i) { return items_[head_ + i]; }
  const SentSegment& operator[](size_t i) const { return items_[head_ + i]; }
  const SentSegment& back() const { return items_.back(); }

  uint32_t sacked_bytes() const { return sacked_bytes_; }
  uint32_t lost_bytes() const { return lost_bytes_; }
  // The end of the highest SACKed entry (its start when none is): the forward-most
  // sequence number the peer is known to hold.
  uint32_t highest_sacked() const { return highest_sacked_; }
  bool any_sacked() const { return sacked_bytes_ > 0; }

  // New data [start, end), sent for the first time at `now`, right after the last entry.
  // It extends the last entry when that was sent at the same time and is untouched, so
  // that a flush of many segments costs one entry.
  void OnSent(uint32_t start, uint32_t end, TimePoint now);

  // The cumulative acknowledgement `ack`: entries below it leave (one it ends inside
  // keeps its unacknowledged rest). `delivered(entry)` sees every entry, or acknowledged
  // front part of one, that the peer was not already known to hold.
  template <class F>
  void AckTo(uint32_t ack, F&& delivered);

  // A SACK block: [left, right) (clamped to the entries) is held by the peer.
  // `delivered(entry)` sees each entry newly known held. Returns the bytes newly SACKed.
  template <class F>
  uint32_t Sack(uint32_t left, uint32_t right, F&& delivered);

  // Deems entry `i` lost (nothing when it is SACKed or lost already).
  void MarkLost(size_t i);
  // Deems every entry the peer does not hold lost (a retransmission time-out); with
  // `forget_sacks`, SACKed ones too (the peer may have dropped what it SACKed, RFC 2018).
  void MarkAllLost(bool forget_sacks);
  // Takes back every loss mark of entries never sent again (a time-out found spurious).
  void UnmarkLostOriginals();
  // Entry `i` was sent again at `now`: in flight once more.
  void Retransmitted(size_t i, TimePoint now);
  // The first entry deemed lost, or kNotFound.
  size_t NextLost();
  // Splits entry `i` at `at` (strictly inside it): both parts keep its state.
  void Split(size_t i, uint32_t at);
  // The entry holding sequence number `seq`, or kNotFound.
  size_t Find(uint32_t seq) const;

  void Clear();

 private:
  void DropFront(size_t n);
  void Unmark(SentSegment& s);

  std::vector<SentSegment> items_;
  size_t head_ = 0;
  uint32_t sacked_bytes_ = 0;
  uint32_t lost_bytes_ = 0;
  uint32_t highest_sacked_ = 0;
  size_t lost_hint_ = 0;  // no lost entry lies before this index (relative to head_)
};

template <class F>
void SackScoreboard::AckTo(uint32_t ack, F&& delivered) {
  size_t n = 0;
  while (head_ + n < items_.size()) {
    SentSegment& s = items_[head_ + n];
    if (SeqLe(ack, s.start)) break;
    if (SeqLt(ack, s.end)) {
      // Acknowledged up to the middle: the front part is delivered, the rest stays.
      if (!s.sacked()) {
        SentSegment part = s;
        part.end = ack;
        delivered(static_cast<const SentSegment&>(part));
      }
      uint32_t cut = ack - s.start;
      if (s.sacked()) sacked_bytes_ -= cut;
      if (s.lost()) lost_bytes_ -= cut;
      s.start = ack;
      break;
    }
    if (!s.sacked()) delivered(static_cast<const SentSegment&>(s));
    Unmark(s);
    ++n;
  }
  if (n) DropFront(n);
  if (SeqLt(highest_sacked_, ack)) highest_sacked_ = ack;
}

template <class F>
uint32_t SackScoreboard::Sack(uint32_t left, uint32_t right, F&& delivered) {
  if (empty()) return 0;
  uint32_t first = items_[head_].start, last = items_.back().end;
  if (SeqLt(left, first)) left = first;
  if (SeqGt(right, last)) right = last;
  if (SeqGe(left, right)) return 0;
  size_t i = Find(left);
  if (i == kNotFound) return 0;
  uint32_t newly = 0;
  for (; i < size(); ++i) {
    SentSegment* s = &(*this)[i];
    if (SeqGe(s->start, right)) break;
    if (s->sacked()) continue;
    if (SeqLt(s->start, left)) {
      Split(i, left);
      continue;  // the part from `left` on is next
    }
    if (SeqGt(s->end, right)) {
      Split(i, right);
      s = &(*this)[i];
    }
    if (s->lost()) lost_bytes_ -= s->size();
    s->flags = uint8_t((s->flags | SentSegment::kSacked) & ~SentSegment::kLost);
    sacked_bytes_ += s->size();
    newly += s->size();
    if (SeqGt(s->end, highest_sacked_)) highest_sacked_ = s->end;
    delivered(static_cast<const SentSegment&>(*s));
  }
  return newly;
}

}  // namespace vexa::engine

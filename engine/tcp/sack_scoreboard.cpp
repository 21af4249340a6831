/*
 * Keeps the live entries at items_[head_..], so acknowledged entries leave by advancing head_ and
 * the vector is compacted only now and then. Every flag change is paired with an update of
 * sacked_bytes_ or lost_bytes_. lost_hint_, relative to head_, is moved by DropFront, Split and
 * MarkLost so that NextLost can scan from it.
 */
#include "engine/tcp/sack_scoreboard.h"

namespace vexa::engine {

void SackScoreboard::OnSent(uint32_t start, uint32_t end, TimePoint now) {
  if (empty()) {
    Clear();
    // An empty board restarts its totals, and highest_sacked_ begins at the first new byte, as
    // nothing beyond it is held yet.
    highest_sacked_ = start;
  } else if (SentSegment& last = items_.back(); last.end == start && last.sent == now && last.flags == 0) {
    // Sent in the same flush: one entry, as a super-packet is. RACK judges them alike
    // (same time), and a SACK or a retransmission splits the entry where it must.
    last.end = end;
    return;
  }
  items_.push_back({start, end, now, 0});
}

void SackScoreboard::Unmark(SentSegment& s) {
  if (s.sacked()) sacked_bytes_ -= s.size();
  if (s.lost()) lost_bytes_ -= s.size();
}

void SackScoreboard::DropFront(size_t n) {
  head_ += n;
  // The hint is relative to head_, so it moves back by the n entries dropped, stopping at zero.
  lost_hint_ = lost_hint_ > n ? lost_hint_ - n : 0;
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
    // Memory for a long flight goes back once the flight is over: an idle connection
    // keeps little.
    if (items_.capacity() > 128) items_.shrink_to_fit();
  } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
    items_.erase(items_.begin(), items_.begin() + ptrdiff_t(head_));
    head_ = 0;
  }
}

void SackScoreboard::MarkLost(size_t i) {
  SentSegment& s = (*this)[i];
  if (s.sacked() || s.lost()) return;
  s.flags |= SentSegment::kLost;
  lost_bytes_ += s.size();
  if (i < lost_hint_) lost_hint_ = i;
}

void SackScoreboard::MarkAllLost(bool forget_sacks) {
  for (size_t i = head_; i < items_.size(); ++i) {
    SentSegment& s = items_[i];
    if (s.sacked()) {
      if (!forget_sacks) continue;
      sacked_bytes_ -= s.size();
      s.flags &= uint8_t(~SentSegment::kSacked);
    }
    if (!s.lost()) {
      s.flags |= SentSegment::kLost;
      lost_bytes_ += s.size();
    }
  }
  // Once SACKs are forgotten, nothing above the first unacknowledged entry is known held, so the
  // highest SACKed point falls back to its start.
  if (forget_sacks) highest_sacked_ = empty() ? highest_sacked_ : items_[head_].start;
  lost_hint_ = 0;
}

void SackScoreboard::UnmarkLostOriginals() {
  for (size_t i = head_; i < items_.size(); ++i) {
    SentSegment& s = items_[i];
    if (s.lost() && !s.retransmitted()) {
      s.flags &= uint8_t(~SentSegment::kLost);
      lost_bytes_ -= s.size();
    }
  }
}

void SackScoreboard::Retransmitted(size_t i, TimePoint now) {
  SentSegment& s = (*this)[i];
  if (s.lost()) lost_bytes_ -= s.size();
  s.flags = uint8_t((s.flags | SentSegment::kRetransmitted) & ~SentSegment::kLost);
  s.sent = now;
}

size_t SackScoreboard::NextLost() {
  // The total is checked first, so a board with nothing lost costs no scan.
  if (lost_bytes_ == 0) return kNotFound;
  for (size_t i = lost_hint_; i < size(); ++i) {
    if ((*this)[i].lost()) {
      lost_hint_ = i;
      return i;
    }
  }
  return kNotFound;
}

void SackScoreboard::Split(size_t i, uint32_t at) {
  SentSegment tail = (*this)[i];
  tail.start = at;
  (*this)[i].end = at;
  // Entries after i shift up by one, so a hint past i shifts with them.
  if (i < lost_hint_) ++lost_hint_;
  items_.insert(items_.begin() + ptrdiff_t(head_ + i + 1), tail);
}

size_t SackScoreboard::Find(uint32_t seq) const {
  if (empty()) return kNotFound;
  uint32_t base = items_[head_].start;
  // Offsets from the first entry's start keep the unsigned comparisons sound across wraparound;
  // e.g. base 0xFFFFFFF0 and seq 5 give off 21, and a seq below base wraps to a huge offset that
  // the next check rejects.
  uint32_t off = seq - base;
  if (off >= items_.back().end - base) return kNotFound;
  // Entries are in sequence order: the last one starting at or before `seq`.
  size_t lo = head_, hi = items_.size();
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (items_[mid].start - base <= off)
      lo = mid;
    else
      hi = mid;
  }
  return lo - head_;
}

void SackScoreboard::Clear() {
  items_.clear();
  head_ = 0;
  sacked_bytes_ = 0;
  lost_bytes_ = 0;
  lost_hint_ = 0;
}

}  // namespace vexa::engine

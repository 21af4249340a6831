/*
 * Keeps fragments per datagram key in `queues_` and rebuilds a datagram once its pieces tile it
 * from offset 0 to the end fixed by the last fragment. Add expires old datagrams, validates the
 * fragment, kills the datagram on overlap, evicts the oldest datagrams to stay under the memory
 * limit, and copies out the whole datagram. `order_` lists each family's keys in creation order,
 * so both expiry and eviction work from the fronts. `memory_` tracks the charged bytes.
 */
#include "engine/network/reassembly.h"

#include <cstring>

namespace vexa::engine {

size_t Reassembler::KeyHash::operator()(const Key& k) const noexcept {
  // Ports are zeroed so the flow hash covers just the two addresses; id and protocol are mixed in
  // on top.
  size_t h = FlowKeyHash{}(FlowKey{{k.src, 0}, {k.dst, 0}});
  return h ^ (size_t(k.id) * 0x9e3779b97f4a7c15ull) ^ k.protocol;
}

void Reassembler::Kill(Queue& q) {
  dropped_ += q.pieces.size();
  // The queue stays as an empty marker until its deadline, so only its datagram overhead remains
  // charged.
  memory_ -= q.bytes - kDatagramOverhead;
  q.bytes = kDatagramOverhead;
  q.pieces.clear();
  q.dead = true;
}

void Reassembler::Erase(Queues::iterator it) {
  Queue& q = it->second;
  dropped_ += q.pieces.size();
  memory_ -= q.bytes;
  order_[it->first.src.v6].erase(q.age);
  queues_.erase(it);
}

Reassembler::Queues::iterator Reassembler::Oldest() {
  const std::list<Key>& v4 = order_[0];
  const std::list<Key>& v6 = order_[1];
  if (v4.empty() && v6.empty()) return queues_.end();
  if (v4.empty()) return queues_.find(v6.front());
  if (v6.empty()) return queues_.find(v4.front());
  auto a = queues_.find(v4.front()), b = queues_.find(v6.front());
  // Each list is appended to on creation, so its front is its oldest entry; a tie goes to IPv4.
  return a->second.created <= b->second.created ? a : b;
}

void Reassembler::Expire(TimePoint now) {
  for (auto& order : order_) {
    while (!order.empty()) {
      auto it = queues_.find(order.front());
      // Within one family, every deadline is the creation time plus the same timeout, so the first
      // unexpired entry ends the scan.
      if (it->second.deadline > now) break;
      Erase(it);
    }
  }
}

bool Reassembler::Complete(const Queue& q) {
  if (!q.end_known) return false;
  size_t covered = 0;
  for (const auto& [offset, piece] : q.pieces) {
    // Pieces are sorted by offset and never overlap, so any gap shows up as an offset beyond
    // `covered`. For example, with end 3000, pieces at 0 (1480 bytes), 1480 (1480 bytes) and 2960
    // (40 bytes) cover exactly 3000.
    if (offset != covered) return false;
    covered += piece.size();
  }
  return covered == q.end;
}

Reassembler::Outcome Reassembler::Add(const IpFragment& f, TimePoint now, Datagram& out) {
  Expire(now);
  bool v6 = f.src.v6;
  size_t end = f.offset + f.data.size();
  // Every fragment but the last carries whole 8-byte units; none may end past what an
  // IP length field can say.
  if ((f.more && f.data.size() % 8 != 0) || f.data.empty() || end > 0xffff) {
    ++dropped_;
    return Outcome::kDropped;
  }
  Key key{f.src, f.dst, f.id, v6 ? uint8_t(0) : f.protocol};
  auto it = queues_.find(key);
  if (it == queues_.end()) {
    it = queues_.emplace(key, Queue{}).first;
    Queue& q = it->second;
    q.created = now;
    q.deadline = now + (v6 ? limits_.timeout_v6 : limits_.timeout_v4);
    q.age = order_[v6].insert(order_[v6].end(), key);
    q.bytes = kDatagramOverhead;
    memory_ += q.bytes;
  }
  Queue& q = it->second;
  if (q.dead) {
    ++dropped_;
    return Outcome::kDropped;
  }
  auto next = q.pieces.lower_bound(f.offset);
  if (next != q.pieces.end() && next->first == f.offset && next->second.size() == f.data.size()) {
    ++dropped_;  // an exact duplicate: the one held stays
    return Outcome::kDropped;
  }
  // The fragment overlaps if the next piece starts before this one ends, or the previous piece
  // ends after this one starts. A held [0, 1480) and a new fragment at 1472 overlap.
  bool overlaps = (next != q.pieces.end() && next->first < end) ||
                  (next != q.pieces.begin() && std::prev(next)->first + std::prev(next)->second.size() > f.offset);
  // The last fragment fixes the end; nothing may lie beyond it, and it may not move.
  bool bad_end =
      !f.more &&
      ((q.end_known && q.end != end) ||
       (!q.pieces.empty() && std::prev(q.pieces.end())->first + std::prev(q.pieces.end())->second.size() > end));
  // A fragment with more to follow must end before the known end, since something has to come
  // after it.
  bool past_end = f.more && q.end_known && end >= q.end;
  if (overlaps || bad_end || past_end) {
    ++dropped_;
    Kill(q);
    return Outcome::kDropped;
  }
  size_t cost = f.data.size() + kFragmentOverhead;
  // Room within the bound: the oldest datagrams go first (never this one).
  while (memory_ + cost > limits_.memory) {
    auto oldest = Oldest();
    // Eviction stops when the only datagram left to evict is this one.
    if (oldest == queues_.end() || oldest == it) break;
    Erase(oldest);
  }
  if (memory_ + cost > limits_.memory) {
    ++dropped_;
    // Unlike an overlap, this removes the queue entirely, so a later fragment of the datagram
    // starts a new queue.
    Erase(it);
    return Outcome::kDropped;
  }
  q.pieces.emplace_hint(next, f.offset, std::vector<uint8_t>(f.data.begin(), f.data.end()));
  q.bytes += cost;
  memory_ += cost;
  if (f.offset == 0) q.protocol = f.protocol;
  if (!f.more) {
    q.end = end;
    q.end_known = true;
  }
  if (!Complete(q)) return Outcome::kPending;
  out.src = key.src;
  out.dst = key.dst;
  out.protocol = q.protocol;
  out.payload.resize(q.end);
  for (const auto& [offset, piece] : q.pieces) std::memcpy(out.payload.data() + offset, piece.data(), piece.size());
  memory_ -= q.bytes;
  order_[v6].erase(q.age);
  queues_.erase(it);
  return Outcome::kComplete;
}

}  // namespace vexa::engine

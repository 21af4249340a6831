#pragma once
// Reassembly of fragmented IP datagrams (RFC 791, RFC 815; RFC 8200 4.5 and RFC 5722
// for IPv6), over plain data and a given time.
//
// Fragments are kept per datagram (source, destination, identification, and for IPv4
// the protocol) until they cover it from its first byte to the end the last fragment
// names. Bounded as Linux's ip_fragment.c is:
//   - memory: every fragment's bytes plus a fixed overhead per fragment and per
//     datagram count against `Limits::memory`; a fragment that would go beyond it
//     makes the oldest datagrams go first;
//   - time: a datagram not complete 30 s (IPv4, as Linux; RFC 791 leaves it open) or
//     60 s (IPv6, RFC 8200) after its first fragment arrived is given up (checked as
//     fragments arrive, and by Expire);
//   - size: a datagram that would end beyond 65535 bytes is given up.
// A fragment that overlaps another of its datagram gives the whole datagram up (RFC
// 5722 for IPv6; for IPv4 what Linux does, since overlaps serve only to slip something
// past a filter), and the datagram's later fragments are dropped until its time is up;
// an exact duplicate of a fragment already held is dropped on its own (RFC 8200 4.5).
// Fragments with more to follow must carry a multiple of 8 bytes.
//
// One owner (the stack's thread); no locks.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "engine/base/clock.h"
#include "engine/header/ip_fragment.h"

namespace vexa::engine {

class Reassembler {
 public:
  struct Limits {
    size_t memory = 4u << 20;
    std::chrono::milliseconds timeout_v4{30000};
    std::chrono::milliseconds timeout_v6{60000};
  };
  explicit Reassembler(Limits limits) : limits_(limits) {}
  Reassembler() : Reassembler(Limits{}) {}

  enum class Outcome {
    kPending,   // kept; the datagram is not complete yet
    kComplete,  // the datagram is whole: see Datagram
    kDropped,   // the fragment was dropped (and with it, maybe, its datagram)
  };
  struct Datagram {
    IpAddress src;
    IpAddress dst;
    uint8_t protocol = 0;
    std::vector<uint8_t> payload;  // the transport header and its data
  };
  // Takes one fragment (see ParseFragment); fills `out` when it completed a datagram.
  Outcome Add(const IpFragment& fragment, TimePoint now, Datagram& out);
  // Gives up every datagram whose time is up.
  void Expire(TimePoint now);

  size_t datagrams() const { return queues_.size(); }
  size_t memory() const { return memory_; }
  // Fragments dropped, with those of the datagrams given up (overlap, size, time, memory).
  uint64_t dropped() const { return dropped_; }

  // What a kept fragment and a datagram in reassembly cost besides the bytes.
  static constexpr size_t kFragmentOverhead = 64;
  static constexpr size_t kDatagramOverhead = 256;

 private:
  struct Key {
    IpAddress src;
    IpAddress dst;
    uint32_t id = 0;
    uint8_t protocol = 0;  // IPv4 only; 0 for IPv6
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Queue {
    TimePoint created;
    TimePoint deadline;
    std::list<Key>::iterator age;                   // into order_[v6]
    std::map<size_t, std::vector<uint8_t>> pieces;  // by offset
    size_t end = 0;                                 // known once the last fragment arrived
    bool end_known = false;
    uint8_t protocol = 0;  // from the fragment at offset 0
    size_t bytes = 0;      // what counts against the memory bound
    bool dead = false;     // given up: later fragments are dropped
  };
  using Queues = std::unordered_map<Key, Queue, KeyHash>;

  void Kill(Queue& q);
  void Erase(Queues::iterator it);
  // The oldest datagram of either family; queues_.end() when there is none.
  Queues::iterator Oldest();
  static bool Complete(const Queue& q);

  Limits limits_;
  Queues queues_;
  // Per family, oldest first: within one, the deadlines only grow.
  std::list<Key> order_[2];
  size_t memory_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace vexa::engine

#pragma once
// The mapping between host names and the addresses the engine answers for them.
//
// Each name gets one slot; slot i stands for 198.18.0.0 + 1 + i (inside 198.18.0.0/15,
// the range set aside for benchmarking networks, RFC 2544, so it is never a real
// destination) and for fdfe:dcba:fffe:: + 1 + i (inside fdfe:dcba:fffe::/64, a
// unique-local prefix of the product's own, outside the tunnel's address plan). A
// connection to one of these addresses goes to the proxy with the name instead.
//
// Bounded: at most `capacity` names (at most 131070, what the IPv4 range holds); when
// full, the name used least recently gives its slot to the new one. A lookup and every
// connection to a mapped address count as use. Answers carry a short TTL so that
// askers come back (and keep their names in use) rather than hold an address whose slot
// may have moved on.
//
// Lifetime: the table is shared (std::shared_ptr) and outlives any one engine run: the
// engine keeps it across Stop and Start, and an embedding program may create it and
// hand the same table to every engine it runs, so addresses that clients still hold
// from before a restart keep their names. Thread-safe (one lock); the engine's stack
// thread is its only frequent user.
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/header/ip_address.h"

namespace vexatun {

class DnsMapping {
 public:
  static constexpr size_t kMaxCapacity = 131070;
  static constexpr size_t kDefaultCapacity = 65536;

  explicit DnsMapping(size_t capacity = kDefaultCapacity);

  // True for any address of the two ranges, mapped or not.
  static bool InRange(const IpAddress& address);

  // The addresses for `canonical_name` (see dns::Canonical), giving it a slot when it has
  // none; marks the name used.
  struct Addresses {
    IpAddress v4;
    IpAddress v6;
  };
  Addresses Assign(const std::string& canonical_name);

  // The name behind an address of the ranges, marking it used; nullopt when the address
  // is outside the ranges or its slot is free.
  std::optional<std::string> NameFor(const IpAddress& address);

  size_t size() const;
  size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    std::string name;
    std::list<uint32_t>::iterator lru;  // into lru_
  };
  static std::optional<uint32_t> SlotOf(const IpAddress& address);
  static Addresses AddressesOf(uint32_t slot);
  void Touch(Slot& slot);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;                          // by index; grows up to capacity_
  std::unordered_map<std::string, uint32_t> by_name_;
  std::list<uint32_t> lru_;                          // slot indexes, most recently used first
};

}  // namespace vexatun

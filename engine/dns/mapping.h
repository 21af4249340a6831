#pragma once
// The mapping between host names and the addresses the engine answers for them.
//
// Addresses come from two ranges, each with its own pool of slots: IPv4 slot i stands
// for 198.18.0.0 + 1 + i (inside 198.18.0.0/15, the range set aside for benchmarking
// networks, RFC 2544, so it is never a real destination: 131 070 slots), IPv6 slot i for
// fdfe:dcba:fffe:: + 1 + i (inside fdfe:dcba:fffe::/64, a unique-local prefix of the
// product's own, outside the tunnel's address plan; the prefix holds far more slots than
// the IPv4 range, the table as many as `Limits::ipv6`). A name gets a slot of a family
// when it is first asked for an address of that family. A connection to one of these
// addresses goes to the proxy with the name instead.
//
// An address must never lead to another name while an application may still use it:
// an application keeps an answer for as long as it likes (many far beyond the TTL) and
// then sends plain-text requests and cookies to whatever the address stands for. So a
// slot passes to another name only when the table of its family is full, and then only
// a slot that
//   - no live flow holds (Hold: every TCP connection and UDP flow to a mapped address
//     holds its slot for its whole life), and
//   - was last used (an answer that handed it out, or the end of a flow's hold) at
//     least `Limits::grace` ago: minutes, not the TTL;
// of those the one used least recently. When no slot qualifies, Assign gives no
// address: the asker must get an answer that makes it fail, never a wrong host.
//
// Lifetime: the table is shared (std::shared_ptr) and outlives any one engine run: the
// engine keeps it across Stop and Start, and an embedding program may create it and
// hand the same table to every engine it runs, so addresses that clients still hold
// from before a restart keep their names. A Hold must not outlive its table (the relays
// that take holds keep the table alive). Thread-safe (one lock); the engine's stack
// thread is its only frequent user.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/clock.h"
#include "engine/header/ip_address.h"

namespace vexa::engine {

class DnsMapping {
 public:
  // Every address of 198.18.0.0/15 but the first and the last.
  static constexpr size_t kIpv4Slots = 131070;
  static constexpr size_t kDefaultIpv6Capacity = 4 * kIpv4Slots;
  static constexpr size_t kMaxIpv6Capacity = size_t(1) << 22;
  static constexpr std::chrono::seconds kDefaultGrace{600};

  struct Limits {
    size_t ipv4 = kIpv4Slots;            // 1 to kIpv4Slots
    size_t ipv6 = kDefaultIpv6Capacity;  // 1 to kMaxIpv6Capacity
    std::chrono::seconds grace = kDefaultGrace;
  };
  // `clock`: the time of answers and holds; empty: the steady clock (tests simulate it).
  explicit DnsMapping(Limits limits, std::function<TimePoint()> clock = {});
  DnsMapping();
  DnsMapping(const DnsMapping&) = delete;
  DnsMapping& operator=(const DnsMapping&) = delete;

  // True for any address of the two ranges, mapped or not.
  static bool InRange(const IpAddress& address);

  // The IPv4 (or, with `v6`, IPv6) address of `canonical_name` (see dns::Canonical),
  // giving the name one when it has none, and marking it used now; nullopt when the
  // family's table is full and every slot in it is held or within its grace period.
  std::optional<IpAddress> Assign(const std::string& canonical_name, bool v6);

  // The name behind an address of the ranges; nullopt when the address is outside the
  // ranges or stands for no name. Changes nothing.
  std::optional<std::string> NameFor(const IpAddress& address) const;

  // Keeps an address with its name while it lives (a flow to it); move-only. Its end
  // counts as a use of the address.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept { *this = std::move(other); }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { Release(); }
    void Release();
    explicit operator bool() const { return mapping_ != nullptr; }

   private:
    friend class DnsMapping;
    Hold(DnsMapping* mapping, bool v6, uint32_t slot) : mapping_(mapping), v6_(v6), slot_(slot) {}
    DnsMapping* mapping_ = nullptr;
    bool v6_ = false;
    uint32_t slot_ = 0;
  };
  struct Held {
    std::string name;
    Hold hold;
  };
  // The name behind `address` with a hold on it; nullopt as for NameFor.
  std::optional<Held> Acquire(const IpAddress& address);

  size_t size() const;  // names with an address of either family
  size_t held() const;  // slots held by flows now
  const Limits& limits() const { return limits_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    const std::string* name = nullptr;  // the key in by_name_
    TimePoint last_use{};
    uint32_t holds = 0;
    // The order in which slots may pass on (not held): most recently used first.
    uint32_t newer = kNone;
    uint32_t older = kNone;
  };
  struct Pool {
    size_t capacity = 0;
    std::vector<Slot> slots;  // grows up to capacity
    uint32_t newest = kNone;
    uint32_t oldest = kNone;
  };
  struct Slots {
    uint32_t v4 = kNone;
    uint32_t v6 = kNone;
  };

  static std::optional<uint32_t> SlotOf(const IpAddress& address);
  static IpAddress AddressOf(uint32_t slot, bool v6);
  TimePoint Now() const;
  static void Unlink(Pool& pool, uint32_t index);
  static void LinkNewest(Pool& pool, uint32_t index);
  // A slot for a new name: a never used one, or the oldest that may pass on (its name
  // loses it); kNone when there is none.
  uint32_t TakeSlot(Pool& pool, bool v6, TimePoint now);
  void Release(bool v6, uint32_t slot);

  const Limits limits_;
  const std::function<TimePoint()> clock_;
  mutable std::mutex mu_;
  Pool v4_, v6_;
  std::unordered_map<std::string, Slots> by_name_;
  size_t held_ = 0;
};

}  // namespace vexa::engine

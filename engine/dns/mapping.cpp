/*
 * Hands out addresses from two fixed ranges to host names and maps them back. Each family has a
 * Pool of slots that grows to its capacity. by_name_ holds each name's slot per family, and every
 * named slot points back at its key there, whose address stays fixed while the entry exists.
 * Unheld named slots form a doubly linked list ordered by last use, and held slots are taken off
 * it, so TakeSlot finds its candidate at the oldest end. Every public method that touches the
 * pools takes mu_, reading the clock before locking.
 */
#include "engine/dns/mapping.h"

#include <algorithm>

#include "engine/header/wire.h"

namespace vexa::engine {
namespace {
// 198.18.0.0/15 and fdfe:dcba:fffe::/64.
constexpr uint8_t kV4Prefix[2] = {198, 18};
constexpr uint8_t kV6Prefix[8] = {0xfd, 0xfe, 0xdc, 0xba, 0xff, 0xfe, 0, 0};
}  // namespace

// Out-of-range limits are clamped: ipv4 0 becomes 1, ipv4 200000 becomes 131070, a negative grace
// becomes 0.
DnsMapping::DnsMapping(Limits limits, std::function<TimePoint()> clock)
    : limits_{std::clamp<size_t>(limits.ipv4, 1, kIpv4Slots), std::clamp<size_t>(limits.ipv6, 1, kMaxIpv6Capacity),
              std::max(limits.grace, std::chrono::seconds(0))},
      clock_(std::move(clock)) {
  v4_.capacity = limits_.ipv4;
  v6_.capacity = limits_.ipv6;
}

DnsMapping::DnsMapping() : DnsMapping(Limits{}) {}

TimePoint DnsMapping::Now() const { return clock_ ? clock_() : Clock::now(); }

bool DnsMapping::InRange(const IpAddress& a) {
  // Masking the low bit of the second byte accepts both halves of the /15, 198.18.x.x and
  // 198.19.x.x.
  if (!a.v6) return a.bytes[0] == kV4Prefix[0] && (a.bytes[1] & 0xfe) == kV4Prefix[1];
  return std::equal(std::begin(kV6Prefix), std::end(kV6Prefix), a.bytes.begin());
}

std::optional<uint32_t> DnsMapping::SlotOf(const IpAddress& a) {
  if (!InRange(a)) return std::nullopt;
  uint64_t offset;
  if (!a.v6) {
    offset = uint64_t(a.bytes[1] & 1) << 16 | uint64_t(a.bytes[2]) << 8 | a.bytes[3];
    if (offset == 0 || offset > kIpv4Slots) return std::nullopt;
  } else {
    // Only the low 32 bits of the host part may be set; anything else is unmapped.
    for (size_t i = 8; i < 12; ++i)
      if (a.bytes[i]) return std::nullopt;
    offset = wire::Load32(&a.bytes[12]);
    if (offset == 0 || offset > kMaxIpv6Capacity) return std::nullopt;
  }
  return uint32_t(offset - 1);
}

IpAddress DnsMapping::AddressOf(uint32_t slot, bool v6) {
  uint32_t offset = slot + 1;
  IpAddress out;
  if (!v6) {
    out.bytes[0] = kV4Prefix[0];
    // Offsets reach at most 131070, so offset >> 16 is 0 or 1 and sets only the second byte's low
    // bit.
    out.bytes[1] = uint8_t(kV4Prefix[1] | (offset >> 16));
    out.bytes[2] = uint8_t(offset >> 8);
    out.bytes[3] = uint8_t(offset);
    return out;
  }
  out.v6 = true;
  std::copy(std::begin(kV6Prefix), std::end(kV6Prefix), out.bytes.begin());
  wire::Store32(&out.bytes[12], offset);
  return out;
}

void DnsMapping::Unlink(Pool& pool, uint32_t i) {
  Slot& s = pool.slots[i];
  if (s.newer != kNone)
    pool.slots[s.newer].older = s.older;
  else
    pool.newest = s.older;
  if (s.older != kNone)
    pool.slots[s.older].newer = s.newer;
  else
    pool.oldest = s.newer;
  s.newer = s.older = kNone;
}

void DnsMapping::LinkNewest(Pool& pool, uint32_t i) {
  Slot& s = pool.slots[i];
  s.newer = kNone;
  s.older = pool.newest;
  if (pool.newest != kNone) pool.slots[pool.newest].newer = i;
  pool.newest = i;
  if (pool.oldest == kNone) pool.oldest = i;
}

uint32_t DnsMapping::TakeSlot(Pool& pool, bool v6, TimePoint now) {
  if (pool.slots.size() < pool.capacity) {
    pool.slots.emplace_back();
    return uint32_t(pool.slots.size() - 1);
  }
  // Slots are linked when they are used, so the oldest link is the one used longest
  // ago: when it is still within its grace period, every other one is too.
  uint32_t i = pool.oldest;
  // E.g. with a 600 s grace and the oldest unheld slot last used 300 s ago, nothing is free; kNone
  // also when every slot is held and the list is empty.
  if (i == kNone || now - pool.slots[i].last_use < limits_.grace) return kNone;
  Unlink(pool, i);
  // The name is found through the slot's pointer before its entry may be erased; the pointer is
  // cleared after, since it would dangle.
  auto owner = by_name_.find(*pool.slots[i].name);
  (v6 ? owner->second.v6 : owner->second.v4) = kNone;
  if (owner->second.v4 == kNone && owner->second.v6 == kNone) by_name_.erase(owner);
  pool.slots[i].name = nullptr;
  return i;
}

std::optional<IpAddress> DnsMapping::Assign(const std::string& name, bool v6) {
  TimePoint now = Now();
  std::lock_guard lock(mu_);
  Pool& pool = v6 ? v6_ : v4_;
  auto it = by_name_.find(name);
  if (it != by_name_.end()) {
    uint32_t i = v6 ? it->second.v6 : it->second.v4;
    if (i != kNone) {
      Slot& s = pool.slots[i];
      s.last_use = now;
      // A held slot stays off the list; its new last_use counts once the last hold ends.
      if (s.holds == 0) {
        Unlink(pool, i);
        LinkNewest(pool, i);
      }
      return AddressOf(i, v6);
    }
  }
  uint32_t i = TakeSlot(pool, v6, now);
  if (i == kNone) return std::nullopt;
  // Taking the slot may have erased this very name (its other family's slot was the
  // one that passed on): look it up again.
  it = by_name_.try_emplace(name).first;
  (v6 ? it->second.v6 : it->second.v4) = i;
  Slot& s = pool.slots[i];
  s.name = &it->first;
  s.last_use = now;
  s.holds = 0;
  LinkNewest(pool, i);
  return AddressOf(i, v6);
}

std::optional<std::string> DnsMapping::NameFor(const IpAddress& address) const {
  auto slot = SlotOf(address);
  if (!slot) return std::nullopt;
  std::lock_guard lock(mu_);
  const Pool& pool = address.v6 ? v6_ : v4_;
  if (*slot >= pool.slots.size() || !pool.slots[*slot].name) return std::nullopt;
  return *pool.slots[*slot].name;
}

std::optional<DnsMapping::Held> DnsMapping::Acquire(const IpAddress& address) {
  auto slot = SlotOf(address);
  if (!slot) return std::nullopt;
  TimePoint now = Now();
  std::lock_guard lock(mu_);
  Pool& pool = address.v6 ? v6_ : v4_;
  if (*slot >= pool.slots.size() || !pool.slots[*slot].name) return std::nullopt;
  Slot& s = pool.slots[*slot];
  // Only the first hold unlinks the slot, so TakeSlot can never give a held slot to another name;
  // held_ counts slots, not holds.
  if (s.holds++ == 0) {
    Unlink(pool, *slot);
    ++held_;
  }
  s.last_use = now;
  return Held{*s.name, Hold(this, address.v6, *slot)};
}

void DnsMapping::Release(bool v6, uint32_t i) {
  TimePoint now = Now();
  std::lock_guard lock(mu_);
  Pool& pool = v6 ? v6_ : v4_;
  Slot& s = pool.slots[i];
  s.last_use = now;
  // The last hold's end relinks the slot as newest, so its grace period runs from the end of the
  // flow.
  if (--s.holds == 0) {
    LinkNewest(pool, i);
    --held_;
  }
}

DnsMapping::Hold& DnsMapping::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The slot held before is released first, and other's pointer is cleared so exactly one Hold
    // releases each slot.
    Release();
    mapping_ = other.mapping_;
    v6_ = other.v6_;
    slot_ = other.slot_;
    other.mapping_ = nullptr;
  }
  return *this;
}

void DnsMapping::Hold::Release() {
  if (!mapping_) return;
  mapping_->Release(v6_, slot_);
  mapping_ = nullptr;
}

size_t DnsMapping::size() const {
  std::lock_guard lock(mu_);
  return by_name_.size();
}

size_t DnsMapping::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace vexa::engine

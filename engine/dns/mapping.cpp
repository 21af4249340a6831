#include "engine/dns/mapping.h"

#include <algorithm>

namespace vexatun {
namespace {
// 198.18.0.0/15 and fdfe:dcba:fffe::/64.
constexpr uint8_t kV4Prefix[2] = {198, 18};
constexpr uint8_t kV6Prefix[8] = {0xfd, 0xfe, 0xdc, 0xba, 0xff, 0xfe, 0, 0};
}  // namespace

DnsMapping::DnsMapping(size_t capacity) : capacity_(std::clamp<size_t>(capacity, 1, kMaxCapacity)) {}

bool DnsMapping::InRange(const IpAddress& a) {
  if (!a.v6) return a.bytes[0] == kV4Prefix[0] && (a.bytes[1] & 0xfe) == kV4Prefix[1];
  return std::equal(std::begin(kV6Prefix), std::end(kV6Prefix), a.bytes.begin());
}

std::optional<uint32_t> DnsMapping::SlotOf(const IpAddress& a) {
  if (!InRange(a)) return std::nullopt;
  uint64_t offset;
  if (!a.v6) {
    offset = uint64_t(a.bytes[1] & 1) << 16 | uint64_t(a.bytes[2]) << 8 | a.bytes[3];
  } else {
    // Only the low 17 bits may be set; anything else in the host part is unmapped.
    for (size_t i = 8; i < 13; ++i)
      if (a.bytes[i]) return std::nullopt;
    offset = uint64_t(a.bytes[13]) << 16 | uint64_t(a.bytes[14]) << 8 | a.bytes[15];
  }
  if (offset == 0 || offset > kMaxCapacity) return std::nullopt;
  return uint32_t(offset - 1);
}

DnsMapping::Addresses DnsMapping::AddressesOf(uint32_t slot) {
  uint32_t offset = slot + 1;
  Addresses out;
  out.v4.bytes[0] = kV4Prefix[0];
  out.v4.bytes[1] = uint8_t(kV4Prefix[1] | (offset >> 16));
  out.v4.bytes[2] = uint8_t(offset >> 8);
  out.v4.bytes[3] = uint8_t(offset);
  out.v6.v6 = true;
  std::copy(std::begin(kV6Prefix), std::end(kV6Prefix), out.v6.bytes.begin());
  out.v6.bytes[13] = uint8_t(offset >> 16);
  out.v6.bytes[14] = uint8_t(offset >> 8);
  out.v6.bytes[15] = uint8_t(offset);
  return out;
}

void DnsMapping::Touch(Slot& slot) {
  if (slot.lru != lru_.begin()) lru_.splice(lru_.begin(), lru_, slot.lru);
}

DnsMapping::Addresses DnsMapping::Assign(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = by_name_.find(name); it != by_name_.end()) {
    Touch(slots_[it->second]);
    return AddressesOf(it->second);
  }
  uint32_t index;
  if (slots_.size() < capacity_) {
    index = uint32_t(slots_.size());
    slots_.push_back({});
    lru_.push_front(index);
  } else {
    // Full: the least recently used name gives up its slot.
    index = lru_.back();
    by_name_.erase(slots_[index].name);
    lru_.splice(lru_.begin(), lru_, std::prev(lru_.end()));
  }
  slots_[index].name = name;
  slots_[index].lru = lru_.begin();
  by_name_.emplace(name, index);
  return AddressesOf(index);
}

std::optional<std::string> DnsMapping::NameFor(const IpAddress& address) {
  auto slot = SlotOf(address);
  if (!slot) return std::nullopt;
  std::lock_guard lock(mu_);
  if (*slot >= slots_.size()) return std::nullopt;
  Touch(slots_[*slot]);
  return slots_[*slot].name;
}

size_t DnsMapping::size() const {
  std::lock_guard lock(mu_);
  return by_name_.size();
}

}  // namespace vexatun

#pragma once
// The stack's timers: one min-heap entry per item at most, found again through the
// slot index the item carries (T::deadline_slot), so moving a deadline updates that
// entry in place and the heap never holds more entries than items with a deadline.
// Not thread-safe: the stack thread only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/base/clock.h"

namespace vexa::engine {

inline constexpr size_t kNoDeadlineSlot = SIZE_MAX;

// T has a member `size_t deadline_slot` (kNoDeadlineSlot while unscheduled) and
// `std::optional<TimePoint> Deadline() const` and `void OnTimer(TimePoint now)`.
template <class T>
class DeadlineHeap {
 public:
  // Schedules `item` at its deadline, or takes it out when it has none.
  void Update(T& item) {
    if (auto d = item.Deadline())
      Schedule(item, *d);
    else
      Cancel(item);
  }

  // Runs the items whose entries are due: OnTimer(now) for each whose deadline passed,
  // then each is scheduled at its next deadline. An item may end itself in OnTimer
  // (its deadline then is none), but must stay allocated until this returns.
  void RunDue(TimePoint now) {
    due_.clear();
    while (T* item = PopDue(now)) due_.push_back(item);
    for (T* item : due_) {
      auto d = item->Deadline();
      if (d && *d <= now) item->OnTimer(now);
    }
    for (T* item : due_) Update(*item);
    due_.clear();
  }

  // Schedules `item` at `when`, replacing its earlier time if it had one.
  void Schedule(T& item, TimePoint when) {
    size_t i = item.deadline_slot;
    if (i == kNoDeadlineSlot) {
      i = entries_.size();
      entries_.push_back({when, &item});
      item.deadline_slot = i;
    } else {
      entries_[i].when = when;
    }
    Restore(i);
  }

  // Removes `item`'s entry, if any (before the item is freed).
  void Cancel(T& item) {
    size_t i = item.deadline_slot;
    if (i == kNoDeadlineSlot) return;
    item.deadline_slot = kNoDeadlineSlot;
    size_t last = entries_.size() - 1;
    if (i != last) {
      entries_[i] = entries_[last];
      entries_[i].item->deadline_slot = i;
    }
    entries_.pop_back();
    if (i < entries_.size()) Restore(i);
  }

  // Takes out an item whose time is at or before `now`; null when none is due.
  T* PopDue(TimePoint now) {
    if (entries_.empty() || entries_.front().when > now) return nullptr;
    T* item = entries_.front().item;
    Cancel(*item);
    return item;
  }

  std::optional<TimePoint> Earliest() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.front().when;
  }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    TimePoint when;
    T* item;
  };

  void Restore(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!(entries_[i].when < entries_[parent].when)) break;
      Swap(i, parent);
      i = parent;
    }
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, least = i;
      if (l < entries_.size() && entries_[l].when < entries_[least].when) least = l;
      if (r < entries_.size() && entries_[r].when < entries_[least].when) least = r;
      if (least == i) return;
      Swap(i, least);
      i = least;
    }
  }
  void Swap(size_t a, size_t b) {
    std::swap(entries_[a], entries_[b]);
    entries_[a].item->deadline_slot = a;
    entries_[b].item->deadline_slot = b;
  }

  std::vector<Entry> entries_;
  std::vector<T*> due_;
};

}  // namespace vexa::engine

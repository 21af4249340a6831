/*
 * Debounces a boolean: a new value counts only once it has been observed without a break for the
 * hold time.
 */
#include "helper/supervision/settled_flag.h"

namespace vexa::helper::supervision {

bool SettledFlag::Settle(bool observed, Clock::time_point now) {
  if (!effective_) return *(effective_ = observed);
  if (observed == *effective_) {
    pending_.reset();
    return observed;
  }
  // An empty pending_ also compares unequal, so the first differing sighting starts the timer.
  if (pending_ != observed) {
    pending_ = observed;
    pending_since_ = now;
  }
  if (now - pending_since_ >= hold_) {
    effective_ = observed;
    pending_.reset();
  }
  return *effective_;
}

}  // namespace vexa::helper::supervision

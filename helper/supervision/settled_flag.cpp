#include "helper/supervision/settled_flag.h"

namespace vexa::helper::supervision {

bool SettledFlag::settle(bool observed, Clock::time_point now) {
  if (!effective_) return *(effective_ = observed);
  if (observed == *effective_) {
    pending_.reset();
    return observed;
  }
  if (pending_ != observed) {
    pending_ = observed;
    pendingSince_ = now;
  }
  if (now - pendingSince_ >= hold_) {
    effective_ = observed;
    pending_.reset();
  }
  return *effective_;
}

}  // namespace vexa::helper::supervision

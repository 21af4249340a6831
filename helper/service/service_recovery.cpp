/*
 * Returns the restart plan: failures reset after a day, restarts after 5, 10 and 60 seconds.
 */
#include "helper/service/service_recovery.h"

namespace vexa::helper {

ServiceRecovery ServiceRecoveryPlan() {
  using namespace std::chrono_literals;
  return ServiceRecovery{24h, {5s, 10s, 60s}};
}

}  // namespace vexa::helper

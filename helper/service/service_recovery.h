#pragma once
// What the service manager does when the service's process dies without stopping (a
// crash): restart it, after 5 s, then 10 s, then 60 s, counting failures afresh after a
// day without one. A dead service would otherwise leave every profile's proxy pointing
// at a core port nobody keeps, until the next boot. Installed with the service (the
// failure actions of ChangeServiceConfig2W); a stop the service reports itself, an
// error included, is no failure and is not restarted.
#include <chrono>
#include <vector>

namespace vexa::helper {

struct ServiceRecovery {
  std::chrono::seconds reset_period;                     // failures counted afresh after this
  std::vector<std::chrono::milliseconds> restart_after;  // one restart per failure, the last repeating
};

ServiceRecovery ServiceRecoveryPlan();

}  // namespace vexa::helper

// The steps of the shipped service: clock synchronisation, then the proxy supervisor.
#include "helper/service/program.h"
#include "helper/supervision/supervisor.h"
#include "helper/time/time_sync.h"

namespace helper {

ProgramSteps serviceSteps() {
  return {syncSystemTime, supervision::StartProxySupervisor, supervision::StopProxySupervisor};
}

}  // namespace helper

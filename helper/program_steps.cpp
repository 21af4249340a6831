// The steps of the shipped service: the check of its own program, clock
// synchronisation, then the proxy supervisor.
#include "helper/service/program.h"
#include "helper/service/program_trust_win.h"
#include "helper/service/service_control_win.h"
#include "helper/supervision/supervisor.h"
#include "helper/time/time_sync.h"

namespace vexa::helper {

ProgramSteps serviceSteps() {
  auto checkProgram = []() -> vexa::Status {
    auto record = serviceRecordOfThisProgram();
    if (!record) return record.error();
    return checkProgramTrust(record->executable);
  };
  return {checkProgram, syncSystemTime, supervision::StartProxySupervisor, supervision::StopProxySupervisor};
}

}  // namespace vexa::helper

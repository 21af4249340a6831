// The steps of the shipped service: the check of its own program, clock
// synchronisation, then the proxy supervisor.
#include "helper/service/program.h"
#include "helper/service/program_trust_win.h"
#include "helper/service/service_control_win.h"
#include "helper/supervision/supervisor.h"
#include "helper/time/time_sync.h"

namespace vexa::helper {

ProgramSteps ServiceSteps() {
  auto check_program = []() -> vexa::Status {
    auto record = ServiceRecordOfThisProgram();
    if (!record) return record.error();
    return CheckProgramTrust(record->executable);
  };
  return {check_program, syncSystemTime, supervision::StartProxySupervisor, supervision::StopProxySupervisor};
}

}  // namespace vexa::helper

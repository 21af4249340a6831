// The process-wide supervisor of the service, assembled on first use from this
// platform's pieces (MakeSupervisorPlatform, in supervisor_platform_<os>.cpp).
#include "helper/supervision/supervisor.h"

#include "helper/supervision/supervisor_stack.h"

namespace vexa::helper::supervision {

SupervisorPlatform MakeSupervisorPlatform();

namespace {

// Never destroyed: a loop that outlived its stop wait may still be ending at exit.
SupervisorStack& ServiceStack() {
  static SupervisorStack* stack = new SupervisorStack(MakeSupervisorPlatform());
  return *stack;
}

}  // namespace

void StartProxySupervisor() { ServiceStack().supervisor().StartProxySupervisor(); }

void StopProxySupervisor() { ServiceStack().supervisor().StopProxySupervisor(); }

}  // namespace vexa::helper::supervision

// The one place where the tunnel of this build is wired into the supervisor.
#include "helper/supervision/supervisor_stack.h"

#ifdef VEXA_HAVE_SYSTEM_TUNNEL
#include "helper/tunnel/lifecycle/system_tunnel.h"
#endif

namespace vexa::helper::supervision {

std::unique_ptr<TunnelSession> MakeTunnelSession() {
#ifdef VEXA_HAVE_SYSTEM_TUNNEL
  return std::make_unique<tunnel::SystemTunnel>();
#else
  return MakeNoTunnelSession();
#endif
}

}  // namespace vexa::helper::supervision

// The one place where the tunnel of this build is wired into the supervisor.
#include "helper/supervision/tunnel_session.h"

#ifdef VEXA_HAVE_SYSTEM_TUNNEL
#include "helper/supervision/system_tunnel_session.h"
#endif

namespace helper::supervision {

std::unique_ptr<TunnelSession> MakeTunnelSession() {
#ifdef VEXA_HAVE_SYSTEM_TUNNEL
  return MakeSystemTunnelSession();
#else
  return MakeNoTunnelSession();
#endif
}

}  // namespace helper::supervision

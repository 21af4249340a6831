// The one place where the tunnel of this build is wired into the supervisor.
#include "helper/supervision/tunnel_session.h"

namespace helper::supervision {

std::unique_ptr<TunnelSession> MakeTunnelSession() { return MakeNoTunnelSession(); }

}  // namespace helper::supervision

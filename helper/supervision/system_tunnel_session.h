#pragma once
// The tunnel session of this system: the engine lifecycle (driver, engine library and
// the tunnel networking it configures through) behind the supervisor's seam. The
// lifecycle and its networking are assembled on first use, so a service that never
// enters tunnel mode opens no adapter, loads no driver and starts no engine.
#include <memory>

#include "helper/supervision/tunnel_session.h"

namespace helper::supervision {

std::unique_ptr<TunnelSession> MakeSystemTunnelSession();

}  // namespace helper::supervision

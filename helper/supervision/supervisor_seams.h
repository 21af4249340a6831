#pragma once
// The two questions the supervisor loop asks every tick, as interfaces: who owns the
// core's port (PortOwnership) and what the system proxy should do (SystemProxy). Both are
// given the tick's one reading of the data directory, so that the port checked for
// ownership is the port written into every profile.
#include "helper/runtime_files/data_dir.h"

namespace vexa::helper::supervision {

// What the loop asks about the core's port.
class PortWatch {
 public:
  virtual ~PortWatch() = default;
  virtual bool socks5PortOwnedByProduct(const runtime_files::DataDirReading& tick) = 0;
  virtual void clearForeignSocks5Listeners(const runtime_files::DataDirReading& tick) = 0;
};

// What the loop asks of the system proxy.
class ProxySync {
 public:
  virtual ~ProxySync() = default;
  // Once per tick, with stateMu held; never waits for the proxy's own lock.
  virtual void syncSystemProxy(bool port_up, const runtime_files::DataDirReading& tick) = 0;
  virtual void SetProxyActive(bool active) = 0;
  // At stop, without stateMu: switches off every profile that has the product's proxy on
  // (the port of `tick`, read at the stop, or the one last written).
  virtual void ClearAllProxies(const runtime_files::DataDirReading& tick) = 0;
};

}  // namespace vexa::helper::supervision

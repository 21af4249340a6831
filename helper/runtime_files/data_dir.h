#pragma once
// One reading of the service's data directory: the core's port, who wrote the port file,
// and the mode flags, read together so that every decision of one supervisor tick works
// from the same values. Plain data; ReadDataDir() (buildconfig.h) makes one.
#include <optional>
#include <string>

namespace buildconfig {

struct DataDirReading {
  int port = 0;  // ListenPort(): the "port" file's port, else the default
  // The account that owns the "port" file (a SID text on Windows, a uid on Linux), when
  // the port came from that file and its owner could be read.
  std::optional<std::string> portFileOwner;
  bool isTunMode = false;            // IsTunMode()
  bool systemProxyDisabled = false;  // SystemProxyDisabled()
  bool tunDisabled = false;          // TunDisabled()
  bool tunDnsDisabled = false;       // TunDnsDisabled(): the tunnel leaves DNS alone

  std::string ListenPortStr() const { return std::to_string(port); }
  std::string ListenAddr() const { return "127.0.0.1:" + ListenPortStr(); }
};

}  // namespace buildconfig

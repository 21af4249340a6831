#include "helper/buildconfig/buildconfig.h"

#include <string>

#include "helper/buildconfig/environment.h"
#include "helper/buildconfig/resolve.h"

namespace buildconfig {

std::string DataDir() { return resolveDataDir(ConfigPath, DataDirName, CurrentEnvironment()); }

int ListenPort() {
  int port = listenPortFromFile(CurrentEnvironment(), DataDir());
  return port != 0 ? port : defaultListenPort(DefaultListenPort);
}

std::string ListenPortStr() { return std::to_string(ListenPort()); }

std::string ListenAddr() { return std::string(kListenHost) + ":" + ListenPortStr(); }

bool IsTunMode() { return tunModeSelected(ForceTunMode, CurrentEnvironment(), DataDir()); }

bool SystemProxyDisabled() { return CurrentEnvironment().Exists(joinPath(DataDir(), "disabledSystemProxy")); }

bool TunDisabled() { return CurrentEnvironment().Exists(joinPath(DataDir(), "disabledTun")); }

std::string TunIPv4Prefix() {
  // This service is built for Windows only; the other platform's address is kept as a
  // setting so that the value set stays complete.
  return ipv4Prefix(WindowsTunIPv4);
}

}  // namespace buildconfig

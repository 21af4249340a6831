#include "helper/runtime_files/data_dir_accessors.h"

#include <string>

#include "helper/logging/log.h"
#include "helper/runtime_files/environment.h"
#include "helper/runtime_files/resolve.h"

namespace buildconfig {
namespace {

DataFileWarnings& warnings() {
  static DataFileWarnings* const instance = new DataFileWarnings;  // used by detached threads
  return *instance;
}

void logLine(const std::string& line) { helper::LogLine(line); }

bool flag(const char* name) {
  return flagPresent(openDataFile(CurrentEnvironment(), joinPath(DataDir(), name), 0, warnings(), logLine));
}

}  // namespace

std::string DataDir() { return resolveDataDir(ConfigPath, DataDirName, CurrentEnvironment()); }

int ListenPort() {
  const DataFile file =
      openDataFile(CurrentEnvironment(), joinPath(DataDir(), kPortFile), kMaxPortFileSize, warnings(), logLine);
  const int port = portOfDataFile(file);
  return port != 0 ? port : defaultListenPort(DefaultListenPort);
}

std::string ListenPortStr() { return std::to_string(ListenPort()); }

std::string ListenAddr() { return std::string(kListenHost) + ":" + ListenPortStr(); }

bool IsTunMode() {
  if (forceTunModeEnabled(ForceTunMode)) return !TunDisabled();
  return flag(kTunModeFlag);
}

bool SystemProxyDisabled() { return flag(kSystemProxyDisabledFlag); }

bool TunDisabled() { return flag(kTunDisabledFlag); }

bool TunDnsDisabled() { return flag(kTunDnsDisabledFlag); }

std::string TunIPv4Prefix() {
  // This service is built for Windows only; the other platform's address is kept as a
  // setting so that the value set stays complete.
  return ipv4Prefix(WindowsTunIPv4);
}

DataDirReading ReadDataDir() {
  return readDataDir(ForceTunMode, DefaultListenPort, CurrentEnvironment(), DataDir(), warnings(), logLine);
}

}  // namespace buildconfig

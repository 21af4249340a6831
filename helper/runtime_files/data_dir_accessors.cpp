#include "helper/runtime_files/data_dir_accessors.h"

#include <string>

#include "helper/runtime_files/environment.h"
#include "helper/runtime_files/resolve.h"

namespace buildconfig {
namespace {

DataFileWarnings& warnings() {
  static DataFileWarnings* const instance = new DataFileWarnings;  // used by detached threads
  return *instance;
}

}  // namespace

std::string DataDir() { return resolveDataDir(ConfigPath, DataDirName, CurrentEnvironment()); }

std::string TunIPv4Prefix() { return ipv4Prefix(WindowsTunIPv4); }

DataDirReading ReadDataDir(const std::function<void(const std::string&)>& log) {
  return readDataDir(ForceTunMode, DefaultListenPort, CurrentEnvironment(), DataDir(), warnings(), log);
}

}  // namespace buildconfig

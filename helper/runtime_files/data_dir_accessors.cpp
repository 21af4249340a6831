/*
 * Binds the build settings, the current environment and one shared warning state to the plain
 * rules of resolve.h. Callers can then ask for the data directory, the tunnel prefix or one
 * data-directory reading without passing settings.
 */
#include "helper/runtime_files/data_dir_accessors.h"

#include <string>

#include "helper/runtime_files/environment.h"
#include "helper/runtime_files/resolve.h"

namespace vexa::helper::runtime_files {
namespace {

DataFileWarnings& Warnings() {
  // Never deleted, so threads still running at process exit can keep using it.
  static DataFileWarnings* const kInstance = new DataFileWarnings;  // used by detached threads
  return *kInstance;
}

}  // namespace

std::string DataDir() {
  return ResolveDataDir(buildconfig::ConfigPath, buildconfig::DataDirName, CurrentEnvironment());
}

std::string TunIPv4Prefix() { return ipv4Prefix(buildconfig::WindowsTunIPv4); }

DataDirReading ReadDataDir(const std::function<void(const std::string&)>& log) {
  return ReadDataDir(buildconfig::ForceTunMode, buildconfig::DefaultListenPort, CurrentEnvironment(), DataDir(),
                     Warnings(), log);
}

}  // namespace vexa::helper::runtime_files

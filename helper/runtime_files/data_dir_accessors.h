#pragma once
// The accessors that combine the build settings with the environment and the files of
// the service's data directory. Nothing is cached: every accessor reads the environment
// and the files again, so a change takes effect at the next supervisor tick.
//
// The data-directory files are written by a component that any local user can stand in
// for: they are read as regular disk files only (a link, pipe, device or anything else
// counts as absent, logged once per change), and the port file is read only up to a small
// size. A supervisor tick reads them once, through ReadDataDir().
#include <string>

#include "helper/buildconfig/buildconfig.h"
#include "helper/runtime_files/data_dir.h"

namespace buildconfig {

std::string DataDir();        // the service's data directory
int ListenPort();             // the core's SOCKS5 port ("port" file, with fallbacks)
std::string ListenPortStr();  // ListenPort() as decimal text
std::string ListenAddr();     // "127.0.0.1:<port>"
bool IsTunMode();
bool SystemProxyDisabled();
bool TunDisabled();
bool TunDnsDisabled();  // "disabledTunDns": tunnel mode without DNS handling and filters
std::string TunIPv4Prefix();  // first two dotted parts of WindowsTunIPv4, e.g. "172.31"

// The port file and the four flag files, each read once.
DataDirReading ReadDataDir();

}  // namespace buildconfig

#pragma once
// Build settings of the service and the accessors that combine them with the
// environment and the data-directory files. Nothing is cached: every accessor reads the
// environment and the files again, so a change takes effect at the next supervisor tick.
#include <string>

namespace buildconfig {

// Build settings (fixed at build time; a build may override each one).
extern const char* const ProductName;
extern const char* const ProductSlug;
extern const char* const ServiceName;
extern const char* const ServiceDisplayName;
extern const char* const ServiceDescription;
extern const char* const WindowsTunDeviceName;
extern const char* const WindowsTunIPv4;
extern const char* const DarwinTunIPv4;
extern const char* const DataDirName;
extern const char* const DefaultListenPort;
extern const char* const ForceTunMode;
extern const char* const ConfigPath;
// Host (and optional ":port") of the HTTP time endpoint used at each service start.
// Development builds point it at 127.0.0.1; only the release configuration names the
// public host (see helper/README.md).
extern const char* const TimeEndpointHost;

std::string DataDir();        // the service's data directory
int ListenPort();             // the core's SOCKS5 port ("port" file, with fallbacks)
std::string ListenPortStr();  // ListenPort() as decimal text
std::string ListenAddr();     // "127.0.0.1:<port>"
bool IsTunMode();
bool SystemProxyDisabled();
bool TunDisabled();
std::string TunIPv4Prefix();  // first two dotted parts of WindowsTunIPv4, e.g. "172.31"

}  // namespace buildconfig

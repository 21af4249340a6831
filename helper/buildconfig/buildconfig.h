#pragma once
// Build settings of the service: fixed at build time (CMake cache variables, compiled
// into settings.cpp), each one replaceable by a build. What the service reads at run
// time (the data directory, the environment) is in helper/runtime_files/.

namespace vexa::helper::buildconfig {

// Build settings (fixed at build time; a build may override each one).
extern const char* const ProductName;
extern const char* const ProductSlug;
extern const char* const ServiceName;
extern const char* const ServiceDisplayName;
extern const char* const ServiceDescription;
extern const char* const WindowsTunDeviceName;
extern const char* const WindowsTunIPv4;
extern const char* const DataDirName;
extern const char* const DefaultListenPort;
extern const char* const ForceTunMode;
extern const char* const ConfigPath;
// The tunnel's upstream resolver for DNS questions other than host-name look-ups,
// "address[:port]", reached through the core's proxy; empty: none.
extern const char* const TunDnsUpstream;

}  // namespace vexa::helper::buildconfig

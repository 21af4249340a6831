#pragma once
// One reading of the service's data directory: the core's port, who wrote the port file,
// and the mode flags, read together so that every decision of one supervisor tick works
// from the same values. Plain data; ReadDataDir() (data_dir_accessors.h) makes one.
#include <optional>
#include <string>

#include "common/product_proxy.h"

namespace vexa::helper::runtime_files {

struct DataDirReading {
  int port = 0;  // the "port" file's port, else the default
  // The account that owns the "port" file (a SID text on Windows, a uid on Linux), when
  // the port came from that file and its owner could be read.
  std::optional<std::string> port_file_owner;
  bool is_tun_mode = false;            // IsTunMode: "isTunMode", or forced unless "disabledTun"
  bool system_proxy_disabled = false;  // SystemProxyDisabled: "disabledSystemProxy"
  bool tun_disabled = false;           // TunDisabled: "disabledTun"
  bool tun_dns_disabled = false;       // "disabledTunDns": the tunnel leaves DNS alone

  std::string ListenPortStr() const { return std::to_string(port); }
  std::string ListenAddr() const { return std::string(vexa::kCoreProxyHost) + ":" + ListenPortStr(); }
};

}  // namespace vexa::helper::runtime_files

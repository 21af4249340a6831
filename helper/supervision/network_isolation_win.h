#pragma once
// The network isolation functions of firewallapi.dll, bound from the system folder at
// first use, and the record of the exemptions the service added (a REG_MULTI_SZ value
// under HKLM). Used from one thread at a time (under the proxy mutex, or by the
// "uninstall" command).
#include "helper/supervision/loopback_exemption.h"

namespace vexa::helper::supervision {

class WinNetworkIsolation final : public NetworkIsolation {
 public:
  vexa::Status bind() override;
  uint32_t enumAppContainers(std::vector<std::string>& sids) override;
  uint32_t getAppContainerConfig(std::vector<std::string>& sids) override;
  uint32_t setAppContainerConfig(const std::vector<std::string>& sids) override;
  void freeAppContainers() override;

 private:
  void* array_ = nullptr;  // the enumerated containers until freed
};

// HKLM "Software\vexaapp\LoopbackExemption", value "Added".
class WinExemptionRecord final : public ExemptionRecord {
 public:
  std::vector<std::string> added() override;
  vexa::Status setAdded(const std::vector<std::string>& sids) override;
};

}  // namespace vexa::helper::supervision

#pragma once
// The network isolation functions of firewallapi.dll, bound from the system folder at
// first use, and the record of the exemptions the service added (a REG_MULTI_SZ value
// under HKLM). Used from one thread at a time (under the proxy mutex, or by the
// "uninstall" command).
#include "helper/supervision/loopback_exemption.h"

namespace vexa::helper::supervision {

class WinNetworkIsolation final : public NetworkIsolation {
 public:
  vexa::Status Bind() override;
  uint32_t EnumAppContainers(std::vector<std::string>& sids) override;
  uint32_t GetAppContainerConfig(std::vector<std::string>& sids) override;
  uint32_t SetAppContainerConfig(const std::vector<std::string>& sids) override;
  void FreeAppContainers() override;

 private:
  void* array_ = nullptr;  // the enumerated containers until freed
};

// HKLM "Software\vexaapp\LoopbackExemption", value "Added".
class WinExemptionRecord final : public ExemptionRecord {
 public:
  std::vector<std::string> Added() override;
  vexa::Status SetAdded(const std::vector<std::string>& sids) override;
};

}  // namespace vexa::helper::supervision

#pragma once
// The network isolation functions of firewallapi.dll, bound from the system folder at
// first use. Used from one thread at a time (under the proxy mutex).
#include "helper/supervision/loopback_exemption.h"

namespace helper::supervision {

class WinNetworkIsolation final : public NetworkIsolation {
 public:
  vexa::Status bind() override;
  uint32_t enumAppContainers(std::vector<const void*>& sids) override;
  uint32_t setAppContainerConfig(const std::vector<const void*>& sids) override;
  void freeAppContainers() override;

 private:
  void* array_ = nullptr;  // the enumerated containers until freed
};

}  // namespace helper::supervision

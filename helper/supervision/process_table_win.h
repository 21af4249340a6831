#pragma once
// The machine's IPv4 TCP listeners (GetExtendedTcpTable of iphlpapi.dll, bound from the
// system folder at first use) and its processes (image path, session, account,
// termination). Stateless; thread-safe.
#include "helper/supervision/process_table.h"

namespace helper::supervision {

class WinProcessTable final : public ProcessTable {
 public:
  std::optional<uint32_t> getListeningPID(int port) override;
  ProcessFacts describeProcess(uint32_t pid) override;
  bool killProcess(uint32_t pid) override;
  uint32_t currentProcessId() override;
};

// The image name of a process (last path element), when it can be read.
std::optional<std::string> getProcessName(uint32_t pid);

}  // namespace helper::supervision

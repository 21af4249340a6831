#pragma once
// The machine's IPv4 TCP listeners (GetExtendedTcpTable of iphlpapi.dll, bound from the
// system folder at first use), its processes (image path, session, account and integrity
// read through one process handle, termination through that handle) and the console's
// user (WTSQueryUserToken of wtsapi32.dll, bound the same way). Stateless; thread-safe.
#include <windows.h>

#include "helper/supervision/process_table.h"

namespace vexa::helper::supervision {

class WinProcessTable final : public ProcessTable {
 public:
  std::optional<uint32_t> getListeningPID(int port) override;
  std::unique_ptr<HeldProcess> OpenProcess(uint32_t pid, ProcessAccess access) override;
  std::optional<std::string> ActiveConsoleUser() override;
  uint32_t CurrentProcessId() override;
};

// What the process behind `process` is, read through that handle only (it needs
// PROCESS_QUERY_LIMITED_INFORMATION).
ProcessFacts DescribeProcessHandle(HANDLE process);

// The image name of a process (last path element), when it can be read.
std::optional<std::string> getProcessName(uint32_t pid);

}  // namespace vexa::helper::supervision

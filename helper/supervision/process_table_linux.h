#pragma once
// The Linux-real equivalent of the listener table and process lookup, from /proc: the
// IPv4 listeners of /proc/net/tcp, the socket's owner found through /proc/<pid>/fd, the
// image from /proc/<pid>/exe. A process is held through a process file descriptor, so
// that its facts and its termination belong to the same process. Linux has no service
// session, LocalSystem or integrity level: session is the process's session id, an
// account counts as a system account when its uid is in the system range 1..999, the user
// is the uid as decimal text, and root runs at high integrity, everyone else at medium.
// There is no console user. Used to run the supervisor for real in a network namespace.
#include <optional>
#include <string_view>

#include "helper/supervision/process_table.h"

namespace vexa::helper::supervision {

// The socket inode of the first IPv4 listener on `port` at 0.0.0.0 or 127.0.0.1 in the
// text of /proc/net/tcp.
std::optional<unsigned long> FindListenerInode(std::string_view proc_net_tcp, int port);

class LinuxProcessTable final : public ProcessTable {
 public:
  std::optional<uint32_t> getListeningPID(int port) override;
  std::unique_ptr<HeldProcess> OpenProcess(uint32_t pid, ProcessAccess access) override;  // ends with SIGKILL
  std::optional<std::string> ActiveConsoleUser() override { return std::nullopt; }
  uint32_t CurrentProcessId() override;
};

}  // namespace vexa::helper::supervision

/*
 * Finds which process owns a local IPv4 TCP listener, and holds processes through Linux process
 * file descriptors, all from /proc. getListeningPID gets the listening socket's inode from
 * /proc/net/tcp through FindListenerInode. It then scans the fd directory of every numeric /proc
 * entry for a link reading socket:[inode]. OpenProcess opens a pidfd first, reads the facts from
 * /proc/<pid> next, and then probes the pidfd with signal 0. LinuxHeldProcess owns that descriptor
 * and closes it when destroyed.
 */
#include "helper/supervision/process_table_linux.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vexa::helper::supervision {
namespace {

// A file that cannot be opened yields an empty string, which FindListenerInode treats as a table
// with no listener.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// readlink does not terminate the buffer, so the string is built from the returned count; any
// failure gives nullopt.
std::optional<std::string> ReadLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

// Skips the header, then reads each row's addresses, ports, state and inode as hex fields,
// skipping the other columns with %*; a row yielding fewer than six fields is ignored. State 0x0A
// is the kernel's listening state. Example: local 00000000:1EC9 with state 0A and inode 41234
// matches port 7881 (0x1EC9) and returns 41234.
std::optional<unsigned long> FindListenerInode(std::string_view proc_net_tcp, int port) {
  std::istringstream lines{std::string(proc_net_tcp)};
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    unsigned addr = 0, local_port = 0, remote = 0, remote_port = 0, state = 0;
    unsigned long inode = 0;
    // sl: local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &addr, &local_port,
                    &remote, &remote_port, &state, &inode) != 6)
      continue;
    // The address is the in-memory word printed as hex: 127.0.0.1 reads 0100007F here.
    if (state != 0x0A || static_cast<int>(local_port) != port) continue;
    if (addr != 0 && addr != 0x0100007F) continue;
    // The first matching row wins, so only the earliest of several listeners on the port is
    // reported.
    return inode;
  }
  return std::nullopt;
}

std::optional<uint32_t> LinuxProcessTable::getListeningPID(int port) {
  auto inode = FindListenerInode(ReadFile("/proc/net/tcp"), port);
  if (!inode) return std::nullopt;
  // A descriptor link to a socket reads socket:[<inode>], so a plain string comparison finds the
  // owner.
  const std::string wanted = "socket:[" + std::to_string(*inode) + "]";
  DIR* proc = opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<uint32_t> found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    // Only all-digit names are processes: strtoul stops end at the first non-digit, so entries
    // such as self are skipped; pid 0 is excluded too.
    if (*end != '\0' || pid == 0) continue;
    const std::string fd_dir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    // A process that exited since readdir, or whose fd directory cannot be opened, is skipped
    // instead of ending the scan.
    if (!fds) continue;
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      if (ReadLink(fd_dir + "/" + fd->d_name) == wanted) {
        found = static_cast<uint32_t>(pid);
        break;
      }
    }
    closedir(fds);
    // A socket shared by several processes reports whichever one /proc lists first.
    if (found) break;
  }
  closedir(proc);
  return found;
}

namespace {

ProcessFacts DescribeByPid(uint32_t pid) {
  ProcessFacts facts;
  const std::string base = "/proc/" + std::to_string(pid);
  facts.image_path = ReadLink(base + "/exe");
  // A negative getsid result leaves session_id unset.
  pid_t session = getsid(static_cast<pid_t>(pid));
  if (session >= 0) facts.session_id = static_cast<uint32_t>(session);
  struct stat info {};
  if (stat(base.c_str(), &info) == 0) {
    // The owner of /proc/<pid> is the process's uid; root (0) is not a system account here but
    // gets high integrity.
    facts.system_account = info.st_uid >= 1 && info.st_uid <= 999;
    facts.user = std::to_string(info.st_uid);
    facts.integrity = info.st_uid == 0 ? kHighIntegrity : kMediumIntegrity;
  }
  return facts;
}

int PidfdOpen(uint32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

// Signal 0 delivers nothing and only checks that the process behind the descriptor still exists;
// the descriptor, not the pid number, picks the target, so a reused pid is never signalled.
bool PidfdSignal(int pidfd, int signal) { return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

class LinuxHeldProcess final : public HeldProcess {
 public:
  LinuxHeldProcess(int pidfd, ProcessFacts facts, bool can_terminate)
      : pidfd_(pidfd), facts_(std::move(facts)), can_terminate_(can_terminate) {}
  ~LinuxHeldProcess() override { close(pidfd_); }
  const ProcessFacts& Facts() const override { return facts_; }
  // Without termination access this returns false without signalling.
  bool Terminate() override { return can_terminate_ && PidfdSignal(pidfd_, SIGKILL); }

 private:
  int pidfd_;
  ProcessFacts facts_;
  bool can_terminate_;
};

}  // namespace

std::unique_ptr<HeldProcess> LinuxProcessTable::OpenProcess(uint32_t pid, ProcessAccess access) {
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return nullptr;
  ProcessFacts facts = DescribeByPid(pid);
  // The facts came from /proc/<pid>: they are this process's only if it still lived
  // after they were read (the descriptor holds the process, not the number).
  if (!PidfdSignal(pidfd, 0)) {
    // The probe failed, so the process has ended; no held process takes the descriptor, so it is
    // closed here.
    close(pidfd);
    return nullptr;
  }
  // Any access other than kQueryAndTerminate yields a held process whose Terminate always returns
  // false.
  return std::make_unique<LinuxHeldProcess>(pidfd, std::move(facts), access == ProcessAccess::kQueryAndTerminate);
}

uint32_t LinuxProcessTable::CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace vexa::helper::supervision

#include "helper/supervision/process_table_linux.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace helper::supervision {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

std::optional<unsigned long> findListenerInode(std::string_view procNetTcp, int port) {
  std::istringstream lines{std::string(procNetTcp)};
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    unsigned addr = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
    unsigned long inode = 0;
    // sl: local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &addr,
                    &localPort, &remote, &remotePort, &state, &inode) != 6)
      continue;
    // The address is the in-memory word printed as hex: 127.0.0.1 reads 0100007F here.
    if (state != 0x0A || static_cast<int>(localPort) != port) continue;
    if (addr != 0 && addr != 0x0100007F) continue;
    return inode;
  }
  return std::nullopt;
}

std::optional<uint32_t> LinuxProcessTable::getListeningPID(int port) {
  auto inode = findListenerInode(ReadFile("/proc/net/tcp"), port);
  if (!inode) return std::nullopt;
  const std::string wanted = "socket:[" + std::to_string(*inode) + "]";
  DIR* proc = opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<uint32_t> found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (*end != '\0' || pid == 0) continue;
    const std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* fd = readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      if (ReadLink(fdDir + "/" + fd->d_name) == wanted) {
        found = static_cast<uint32_t>(pid);
        break;
      }
    }
    closedir(fds);
    if (found) break;
  }
  closedir(proc);
  return found;
}

ProcessFacts LinuxProcessTable::describeProcess(uint32_t pid) {
  ProcessFacts facts;
  const std::string base = "/proc/" + std::to_string(pid);
  facts.imagePath = ReadLink(base + "/exe");
  pid_t session = getsid(static_cast<pid_t>(pid));
  if (session >= 0) facts.sessionId = static_cast<uint32_t>(session);
  struct stat info {};
  if (stat(base.c_str(), &info) == 0) facts.systemAccount = info.st_uid >= 1 && info.st_uid <= 999;
  return facts;
}

bool LinuxProcessTable::killProcess(uint32_t pid) { return kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

uint32_t LinuxProcessTable::currentProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace helper::supervision

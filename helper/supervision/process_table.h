#pragma once
// The seam in front of the machine's listeners and processes: who listens on a port,
// what a process is (image, session, account), and terminating it. Windows binding:
// process_table_win.cpp; Linux-real equivalent from /proc: process_table_linux.cpp.
#include <cstdint>
#include <optional>
#include <string>

namespace helper::supervision {

// What is known about a process. Every field is optional: a process that cannot be
// opened or queried leaves it empty.
struct ProcessFacts {
  std::optional<std::string> imagePath;  // full path, UTF-8 (Win32 form on Windows)
  std::optional<uint32_t> sessionId;     // 0 = services
  std::optional<bool> systemAccount;     // LocalSystem, LocalService or NetworkService
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The process listening on `port` on 0.0.0.0 or 127.0.0.1 (IPv4), if any.
  virtual std::optional<uint32_t> getListeningPID(int port) = 0;
  virtual ProcessFacts describeProcess(uint32_t pid) = 0;
  // Terminates the process with exit code 1; true when it was terminated.
  virtual bool killProcess(uint32_t pid) = 0;
  virtual uint32_t currentProcessId() = 0;
};

}  // namespace helper::supervision

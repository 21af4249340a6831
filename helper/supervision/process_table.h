#pragma once
// The seam in front of the machine's listeners and processes: who listens on a port, and
// a process opened once to learn what it is (image, session, account, integrity) and, when
// asked for, to end it through that same handle, so that a process ID reused meanwhile is
// never ended unchecked. Windows binding: process_table_win.cpp; Linux-real equivalent
// from /proc and process file descriptors: process_table_linux.cpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vexa::helper::supervision {

// Integrity levels as Windows numbers them (the last part of the label SID).
inline constexpr uint32_t kMediumIntegrity = 0x2000;
inline constexpr uint32_t kHighIntegrity = 0x3000;

// What is known about a process. Every field is optional: what cannot be queried stays
// empty.
struct ProcessFacts {
  std::optional<std::string> image_path;  // full path, UTF-8 (Win32 form on Windows)
  std::optional<uint32_t> session_id;     // 0 = services
  std::optional<bool> system_account;     // LocalSystem, LocalService or NetworkService
  std::optional<std::string> user;        // the account it runs as (SID text; uid on Linux)
  std::optional<uint32_t> integrity;      // integrity level (kMediumIntegrity, ...)
};

// A process held open. Its facts were read through the handle it holds.
class HeldProcess {
 public:
  virtual ~HeldProcess() = default;
  virtual const ProcessFacts& Facts() const = 0;
  // Ends this very process with exit code 1; false when it could not (or was not opened
  // to be ended).
  virtual bool Terminate() = 0;
};

enum class ProcessAccess { kQuery, kQueryAndTerminate };

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The process listening on `port` on 0.0.0.0 or 127.0.0.1 (IPv4), if any.
  virtual std::optional<uint32_t> getListeningPID(int port) = 0;
  // Opens the process once with the rights `access` names; null when it cannot be opened
  // with all of them.
  virtual std::unique_ptr<HeldProcess> OpenProcess(uint32_t pid, ProcessAccess access) = 0;
  // The account of the user signed in at the machine's console, when there is one.
  virtual std::optional<std::string> ActiveConsoleUser() = 0;
  virtual uint32_t CurrentProcessId() = 0;
};

}  // namespace vexa::helper::supervision

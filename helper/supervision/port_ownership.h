#pragma once
// Whether the core's port is served by the product, and the eviction of any other
// listener so that the core can bind it.
//
// A listener counts as the product's only when its image is the host executable in the
// service's own install folder (compared ignoring case): a look-alike name elsewhere is
// not trusted, and not ended either. The port number comes from a file that any local
// user can write, so the service ends a listener only when it is an ordinary program of
// the user who chose that port: one running as the owner of the port file (with no port
// file, as the user signed in at the console) and not elevated (integrity medium or
// lower), outside session 0, not under a system account and not from the Windows folder.
// Every other listener is protected. Refusals are logged once per port change.
//
// The listener is classified and ended through one process handle opened once with both
// rights, so a process ID reused in between is never ended unchecked.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/runtime_files/data_dir.h"
#include "helper/time/clock.h"
#include "helper/supervision/process_table.h"
#include "helper/supervision/supervisor_seams.h"

namespace vexa::helper::supervision {

struct OwnershipPolicy {
  std::string product_slug;       // "vexaapp"
  std::string trusted_host_path;  // <service folder>\vexaapp.exe
  std::string windows_folder;     // C:\Windows; empty when unknown
};

enum class ListenerKind {
  kNone,       // nobody listens
  kSelf,       // the service itself
  kProduct,    // the host from the install folder
  kImpostor,   // a product-like name at another path: not trusted, not ended
  kProtected,  // a process of the system, of another user, or elevated: not ended
  kForeign,    // an ordinary program of the user who chose the port: evicted
};

// The last element of a Windows or POSIX path.
std::string_view ImageFileName(std::string_view path);
// The name, trimmed and lowered, contains the product slug.
bool processNameMatchesProduct(std::string_view name, std::string_view slug);
bool SamePathIgnoringCase(std::string_view a, std::string_view b);
// Session 0, a system account, or an image inside the Windows folder. A process whose
// session or account cannot be established counts as protected.
bool IsProtectedProcess(const ProcessFacts& facts, std::string_view windows_folder);
// Runs as `expected_user` (known on both sides) at medium integrity or lower.
bool RunsAsOrdinaryUser(const ProcessFacts& facts, const std::optional<std::string>& expected_user);
ListenerKind ClassifyListener(uint32_t pid, uint32_t self_pid, const ProcessFacts& facts, const OwnershipPolicy& policy,
                              const std::optional<std::string>& expected_user);

class PortOwnership final : public PortWatch {
 public:
  static constexpr std::chrono::milliseconds kEvictionPause{200};

  PortOwnership(ProcessTable& table, Clock& clock, OwnershipPolicy policy);

  bool socks5PortOwnedByProduct(const runtime_files::DataDirReading& tick) override;
  void clearForeignSocks5Listeners(const runtime_files::DataDirReading& tick) override;

 private:
  // Logs `line` unless the same kind of line was logged for this port and pid already.
  void LogOncePerPort(int port, uint32_t pid, ListenerKind kind, const std::string& line);

  ProcessTable& table_;
  Clock& clock_;
  OwnershipPolicy policy_;
  std::mutex warn_mu_;
  struct Warned {
    int port;
    uint32_t pid;
    ListenerKind kind;
  };
  std::optional<Warned> last_warned_;  // under warn_mu_
};

}  // namespace vexa::helper::supervision

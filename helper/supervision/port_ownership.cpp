/*
 * Classifies the process listening on the core's SOCKS5 port and ends it only when it is an
 * ordinary program of the user who chose the port. ClassifyListener checks in a fixed order: the
 * service itself, then the trusted host path, then a product-like name elsewhere, then the
 * protection rules. A look-alike is therefore called an impostor before its session or account is
 * looked at. Both PortOwnership entry points open the listener once through the ProcessTable and
 * work from the facts read through that handle. Refusals go through LogOncePerPort, so repeated
 * ticks with the same listener add no log lines.
 */
#include "helper/supervision/port_ownership.h"

#include "common/text.h"
#include "helper/logging/log.h"
#include "helper/supervision/proxy_match.h"

namespace vexa::helper::supervision {
namespace {

// Lowers ASCII letters and turns forward slashes into backslashes, so "C:/Windows/X" and
// "c:\windows\x" compare equal.
std::string NormalisedPath(std::string_view path) {
  std::string out = vexa::text::LowerAscii(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

}  // namespace

std::string_view ImageFileName(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool processNameMatchesProduct(std::string_view name, std::string_view slug) {
  // Only the name is trimmed and lowered; the slug is used as given, so a slug with capitals never
  // matches.
  return vexa::text::LowerAscii(vexa::text::TrimSpace(name)).find(slug) != std::string::npos;
}

bool SamePathIgnoringCase(std::string_view a, std::string_view b) {
  // An empty first path never matches, so an unknown image path cannot make a listener count as
  // the product.
  return !a.empty() && NormalisedPath(a) == NormalisedPath(b);
}

bool IsProtectedProcess(const ProcessFacts& facts, std::string_view windows_folder) {
  // An unknown session or account counts as protected, and so does a known system account. Only a
  // known non-system account outside session 0 goes on to the folder check.
  if (!facts.session_id || *facts.session_id == 0) return true;
  if (!facts.system_account || *facts.system_account) return true;
  if (facts.image_path && !windows_folder.empty()) {
    // Trailing backslashes are trimmed and exactly one is added. Both "C:\Windows\" and
    // "C:\Windows" become the prefix "c:\windows\", so "C:\WindowsApps\x" is not matched.
    std::string folder = NormalisedPath(windows_folder);
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    folder += '\\';
    if (NormalisedPath(*facts.image_path).rfind(folder, 0) == 0) return true;
  }
  return false;
}

bool RunsAsOrdinaryUser(const ProcessFacts& facts, const std::optional<std::string>& expected_user) {
  // Both users must be known and equal, and an unknown integrity also fails. A process of the
  // right user at kHighIntegrity (0x3000) is above kMediumIntegrity, so it is not ordinary.
  if (!expected_user || expected_user->empty() || !facts.user || *facts.user != *expected_user) return false;
  return facts.integrity && *facts.integrity <= kMediumIntegrity;
}

ListenerKind ClassifyListener(uint32_t pid, uint32_t self_pid, const ProcessFacts& facts, const OwnershipPolicy& policy,
                              const std::optional<std::string>& expected_user) {
  if (pid == self_pid) return ListenerKind::kSelf;
  if (facts.image_path) {
    if (SamePathIgnoringCase(*facts.image_path, policy.trusted_host_path)) return ListenerKind::kProduct;
    if (processNameMatchesProduct(ImageFileName(*facts.image_path), policy.product_slug))
      return ListenerKind::kImpostor;
  }
  // A process whose facts could not be read has no session, so it lands here as protected.
  if (IsProtectedProcess(facts, policy.windows_folder)) return ListenerKind::kProtected;
  if (!RunsAsOrdinaryUser(facts, expected_user)) return ListenerKind::kProtected;
  return ListenerKind::kForeign;
}

PortOwnership::PortOwnership(ProcessTable& table, Clock& clock, OwnershipPolicy policy)
    : table_(table), clock_(clock), policy_(std::move(policy)) {}

bool PortOwnership::socks5PortOwnedByProduct(const runtime_files::DataDirReading& tick) {
  auto pid = table_.getListeningPID(tick.port);
  if (!pid) return false;
  const uint32_t self = table_.CurrentProcessId();
  // The service listening itself does not count as the product.
  if (*pid == self) return false;
  auto process = table_.OpenProcess(*pid, ProcessAccess::kQuery);
  // A listener that cannot be opened for query is not taken for the product.
  if (!process) return false;
  // Ownership does not depend on who may be evicted: the user is not needed here.
  return ClassifyListener(*pid, self, process->Facts(), policy_, std::nullopt) == ListenerKind::kProduct;
}

void PortOwnership::clearForeignSocks5Listeners(const runtime_files::DataDirReading& tick) {
  const int port = tick.port;
  auto pid = table_.getListeningPID(port);
  if (!pid) return;
  const uint32_t self = table_.CurrentProcessId();
  if (*pid == self) return;
  const int id = static_cast<int>(*pid);
  // One handle for the checks and the termination; a process that cannot be opened for
  // both is left alone (its facts stay unknown, so it counts as protected).
  std::unique_ptr<HeldProcess> process = table_.OpenProcess(*pid, ProcessAccess::kQueryAndTerminate);
  // When opening fails, the empty facts are classified, and they count as protected.
  const ProcessFacts facts = process ? process->Facts() : ProcessFacts{};
  const std::string name = facts.image_path ? std::string(ImageFileName(*facts.image_path)) : "";
  // The user who chose the port: the port file's owner, else the console's user.
  const std::optional<std::string> expected_user =
      tick.port_file_owner ? tick.port_file_owner : table_.ActiveConsoleUser();
  // With no port-file owner and no console user, expected_user is empty and RunsAsOrdinaryUser
  // fails, so nothing is ended.
  switch (ClassifyListener(*pid, self, facts, policy_, expected_user)) {
    case ListenerKind::kNone:
    case ListenerKind::kSelf:
    case ListenerKind::kProduct:
      return;
    case ListenerKind::kImpostor:
      // image_path is present here, because kImpostor is returned only when it is.
      LogOncePerPort(port, *pid, ListenerKind::kImpostor,
                     "[socks5] not trusting " + name + " (pid=" + std::to_string(id) + ") on port " +
                         std::to_string(port) + ": not the installed " + policy_.product_slug + " (" +
                         *facts.image_path + ")");
      return;
    case ListenerKind::kProtected:
      LogOncePerPort(port, *pid, ListenerKind::kProtected,
                     "[socks5] not evicting protected pid=" + std::to_string(id) + " (" +
                         (name.empty() ? "unknown" : name) + ") on port " + std::to_string(port));
      return;
    case ListenerKind::kForeign:
      break;
  }
  if (!process) return;  // not reached: a process that could not be opened is protected
  if (!name.empty())
    Logf("[socks5] killing %s (pid=%d) occupying port %d", name.c_str(), id, port);
  else
    Logf("[socks5] killing pid=%d occupying port %d", id, port);
  // The pause is taken only after a successful termination; a failure is logged and the call
  // returns at once.
  if (process->Terminate()) {
    clock_.SleepFor(kEvictionPause);
    return;
  }
  Logf("[socks5] failed to kill pid=%d on port %d", id, port);
}

void PortOwnership::LogOncePerPort(int port, uint32_t pid, ListenerKind kind, const std::string& line) {
  std::lock_guard lock(warn_mu_);
  // Only the last warning is remembered. Alternating between two listeners on one port logs each
  // time, and so does a change of kind for the same pid.
  if (last_warned_ && last_warned_->port == port && last_warned_->pid == pid && last_warned_->kind == kind) return;
  last_warned_ = Warned{port, pid, kind};
  LogLine(line);
}

}  // namespace vexa::helper::supervision

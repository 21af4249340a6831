#include "helper/supervision/port_ownership.h"

#include "common/text.h"
#include "helper/logging/log.h"
#include "helper/supervision/proxy_match.h"

namespace vexa::helper::supervision {
namespace {

std::string normalisedPath(std::string_view path) {
  std::string out = vexa::text::LowerAscii(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

}  // namespace

std::string_view imageFileName(std::string_view path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool processNameMatchesProduct(std::string_view name, std::string_view slug) {
  return vexa::text::LowerAscii(vexa::text::TrimSpace(name)).find(slug) != std::string::npos;
}

bool samePathIgnoringCase(std::string_view a, std::string_view b) {
  return !a.empty() && normalisedPath(a) == normalisedPath(b);
}

bool isProtectedProcess(const ProcessFacts& facts, std::string_view windowsFolder) {
  if (!facts.sessionId || *facts.sessionId == 0) return true;
  if (!facts.systemAccount || *facts.systemAccount) return true;
  if (facts.imagePath && !windowsFolder.empty()) {
    std::string folder = normalisedPath(windowsFolder);
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    folder += '\\';
    if (normalisedPath(*facts.imagePath).rfind(folder, 0) == 0) return true;
  }
  return false;
}

bool runsAsOrdinaryUser(const ProcessFacts& facts, const std::optional<std::string>& expectedUser) {
  if (!expectedUser || expectedUser->empty() || !facts.user || *facts.user != *expectedUser) return false;
  return facts.integrity && *facts.integrity <= kMediumIntegrity;
}

ListenerKind classifyListener(uint32_t pid, uint32_t selfPid, const ProcessFacts& facts, const OwnershipPolicy& policy,
                              const std::optional<std::string>& expectedUser) {
  if (pid == selfPid) return ListenerKind::Self;
  if (facts.imagePath) {
    if (samePathIgnoringCase(*facts.imagePath, policy.trustedHostPath)) return ListenerKind::Product;
    if (processNameMatchesProduct(imageFileName(*facts.imagePath), policy.productSlug)) return ListenerKind::Impostor;
  }
  if (isProtectedProcess(facts, policy.windowsFolder)) return ListenerKind::Protected;
  if (!runsAsOrdinaryUser(facts, expectedUser)) return ListenerKind::Protected;
  return ListenerKind::Foreign;
}

PortOwnership::PortOwnership(ProcessTable& table, Clock& clock, OwnershipPolicy policy)
    : table_(table), clock_(clock), policy_(std::move(policy)) {}

bool PortOwnership::socks5PortOwnedByProduct(const runtime_files::DataDirReading& tick) {
  auto pid = table_.getListeningPID(tick.port);
  if (!pid) return false;
  const uint32_t self = table_.currentProcessId();
  if (*pid == self) return false;
  auto process = table_.openProcess(*pid, ProcessAccess::Query);
  if (!process) return false;
  // Ownership does not depend on who may be evicted: the user is not needed here.
  return classifyListener(*pid, self, process->facts(), policy_, std::nullopt) == ListenerKind::Product;
}

void PortOwnership::clearForeignSocks5Listeners(const runtime_files::DataDirReading& tick) {
  const int port = tick.port;
  auto pid = table_.getListeningPID(port);
  if (!pid) return;
  const uint32_t self = table_.currentProcessId();
  if (*pid == self) return;
  const int id = static_cast<int>(*pid);
  // One handle for the checks and the termination; a process that cannot be opened for
  // both is left alone (its facts stay unknown, so it counts as protected).
  std::unique_ptr<HeldProcess> process = table_.openProcess(*pid, ProcessAccess::QueryAndTerminate);
  const ProcessFacts facts = process ? process->facts() : ProcessFacts{};
  const std::string name = facts.imagePath ? std::string(imageFileName(*facts.imagePath)) : "";
  // The user who chose the port: the port file's owner, else the console's user.
  const std::optional<std::string> expectedUser =
      tick.port_file_owner ? tick.port_file_owner : table_.activeConsoleUser();
  switch (classifyListener(*pid, self, facts, policy_, expectedUser)) {
    case ListenerKind::None:
    case ListenerKind::Self:
    case ListenerKind::Product:
      return;
    case ListenerKind::Impostor:
      logOncePerPort(port, *pid, ListenerKind::Impostor,
                     "[socks5] not trusting " + name + " (pid=" + std::to_string(id) + ") on port " +
                         std::to_string(port) + ": not the installed " + policy_.productSlug + " (" + *facts.imagePath +
                         ")");
      return;
    case ListenerKind::Protected:
      logOncePerPort(port, *pid, ListenerKind::Protected,
                     "[socks5] not evicting protected pid=" + std::to_string(id) + " (" +
                         (name.empty() ? "unknown" : name) + ") on port " + std::to_string(port));
      return;
    case ListenerKind::Foreign:
      break;
  }
  if (!process) return;  // not reached: a process that could not be opened is protected
  if (!name.empty())
    Logf("[socks5] killing %s (pid=%d) occupying port %d", name.c_str(), id, port);
  else
    Logf("[socks5] killing pid=%d occupying port %d", id, port);
  if (process->terminate()) {
    clock_.SleepFor(kEvictionPause);
    return;
  }
  Logf("[socks5] failed to kill pid=%d on port %d", id, port);
}

void PortOwnership::logOncePerPort(int port, uint32_t pid, ListenerKind kind, const std::string& line) {
  std::lock_guard lock(warnMu_);
  if (lastWarned_ && lastWarned_->port == port && lastWarned_->pid == pid && lastWarned_->kind == kind) return;
  lastWarned_ = Warned{port, pid, kind};
  LogLine(line);
}

}  // namespace vexa::helper::supervision

#include "helper/supervision/port_ownership.h"

#include "helper/log.h"
#include "helper/supervision/proxy_match.h"

namespace helper::supervision {
namespace {

std::string normalisedPath(std::string_view path) {
  std::string out = lowerAscii(path);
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
  return lowerAscii(trimSpace(name)).find(slug) != std::string::npos;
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

ListenerKind classifyListener(uint32_t pid, uint32_t selfPid, const ProcessFacts& facts,
                              const OwnershipPolicy& policy) {
  if (pid == selfPid) return ListenerKind::Self;
  if (facts.imagePath) {
    if (samePathIgnoringCase(*facts.imagePath, policy.trustedHostPath)) return ListenerKind::Product;
    if (processNameMatchesProduct(imageFileName(*facts.imagePath), policy.productSlug))
      return ListenerKind::Impostor;
  }
  if (isProtectedProcess(facts, policy.windowsFolder)) return ListenerKind::Protected;
  return ListenerKind::Foreign;
}

PortOwnership::PortOwnership(ProcessTable& table, Clock& clock, std::function<int()> listenPort,
                             OwnershipPolicy policy)
    : table_(table), clock_(clock), listenPort_(std::move(listenPort)), policy_(std::move(policy)) {}

bool PortOwnership::socks5PortOwnedByProduct() {
  const int port = listenPort_();
  auto pid = table_.getListeningPID(port);
  if (!pid) return false;
  ProcessFacts facts = table_.describeProcess(*pid);
  return classifyListener(*pid, table_.currentProcessId(), facts, policy_) == ListenerKind::Product;
}

void PortOwnership::clearForeignSocks5Listeners() {
  const int port = listenPort_();
  auto pid = table_.getListeningPID(port);
  if (!pid) return;
  const int id = static_cast<int>(*pid);
  ProcessFacts facts = table_.describeProcess(*pid);
  const std::string name = facts.imagePath ? std::string(imageFileName(*facts.imagePath)) : "";
  switch (classifyListener(*pid, table_.currentProcessId(), facts, policy_)) {
    case ListenerKind::None:
    case ListenerKind::Self:
    case ListenerKind::Product:
      return;
    case ListenerKind::Impostor:
      logOncePerPort(port, *pid, ListenerKind::Impostor,
                     "[socks5] not trusting " + name + " (pid=" + std::to_string(id) +
                         ") on port " + std::to_string(port) + ": not the installed " +
                         policy_.productSlug + " (" + *facts.imagePath + ")");
      return;
    case ListenerKind::Protected: {
      char line[256];
      std::snprintf(line, sizeof line, "[socks5] not evicting protected pid=%d (%s) on port %d", id,
                    name.empty() ? "unknown" : name.c_str(), port);
      logOncePerPort(port, *pid, ListenerKind::Protected, line);
      return;
    }
    case ListenerKind::Foreign:
      break;
  }
  if (!name.empty())
    Logf("[socks5] killing %s (pid=%d) occupying port %d", name.c_str(), id, port);
  else
    Logf("[socks5] killing pid=%d occupying port %d", id, port);
  if (table_.killProcess(*pid)) {
    clock_.sleepFor(kEvictionPause);
    return;
  }
  Logf("[socks5] failed to kill pid=%d on port %d", id, port);
}

void PortOwnership::logOncePerPort(int port, uint32_t pid, ListenerKind kind,
                                   const std::string& line) {
  std::lock_guard lock(warnMu_);
  if (lastWarned_ && lastWarned_->port == port && lastWarned_->pid == pid && lastWarned_->kind == kind)
    return;
  lastWarned_ = Warned{port, pid, kind};
  LogLine(line);
}

}  // namespace helper::supervision

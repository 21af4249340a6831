// The Linux pieces of the supervisor: the /proc process table and a registry-free
// proxy store kept in memory.
#include <unistd.h>

#include <string>

#include "helper/buildconfig/buildconfig.h"
#include "helper/supervision/memory_proxy_registry.h"
#include "helper/supervision/process_table_linux.h"
#include "helper/supervision/supervisor_stack.h"

namespace vexa::helper::supervision {

SupervisorPlatform MakeSupervisorPlatform() {
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const std::string folder = self.substr(0, self.find_last_of('/'));

  SupervisorPlatform platform;
  platform.processes = std::make_unique<LinuxProcessTable>();
  auto registry = std::make_unique<MemoryProxyRegistry>();
  registry->PutProfile(MemoryProxyRegistry::kCurrentUser, {});
  platform.registry = std::move(registry);
  platform.tunnel = MakeTunnelSession();
  platform.policy = OwnershipPolicy{buildconfig::ProductSlug, folder + "/" + buildconfig::ProductSlug, ""};
  return platform;
}

}  // namespace vexa::helper::supervision

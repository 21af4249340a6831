#include "helper/runtime_files/environment.h"

#include <atomic>

namespace buildconfig {
namespace {
std::atomic<Environment*> g_override{nullptr};
}  // namespace

Environment& CurrentEnvironment() {
  Environment* env = g_override.load(std::memory_order_acquire);
  return env ? *env : SystemEnvironment();
}

void SetEnvironmentForTesting(Environment* environment) { g_override.store(environment, std::memory_order_release); }

}  // namespace buildconfig

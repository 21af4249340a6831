/*
 * Holds the test override as an atomic pointer; the release store pairs with the acquire load so a
 * reader sees the installed object fully built.
 */
#include "helper/runtime_files/environment.h"

#include <atomic>

namespace vexa::helper::runtime_files {
namespace {
std::atomic<Environment*> g_override{nullptr};
}  // namespace

Environment& CurrentEnvironment() {
  Environment* env = g_override.load(std::memory_order_acquire);
  return env ? *env : SystemEnvironment();
}

void SetEnvironmentForTesting(Environment* environment) { g_override.store(environment, std::memory_order_release); }

}  // namespace vexa::helper::runtime_files

/*
 * Runs the post-up command through `/bin/sh -c` with the engine's own environment, and blocks
 * until the shell exits.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "engine/platform/post_up.h"

extern char** environ;

namespace vexa::engine {

vexa::Status RunPostUpCommand(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) return vexa::Error{std::string("spawn /bin/sh: ") + std::strerror(rc), uint32_t(rc)};
  int status = 0;
  // Retries waitpid when a signal interrupts it, so the child's status is still collected.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return vexa::Error{"command exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)};
  return {};
}

}  // namespace vexa::engine

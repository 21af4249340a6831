// SIGINT, SIGTERM and SIGHUP feed the fan-out through a self-pipe read by one thread.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "helper/service/shutdown_signals_platform.h"

namespace vexa::helper {
namespace {

// The self-pipe: the signal handler writes into end 1 and the reader thread reads end 0; both stay
// -1 until pipe2 succeeds.
int g_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  const unsigned char byte = static_cast<unsigned char>(signo);
  // Only write() runs here, because a signal handler may call only async-signal-safe functions;
  // the signal number fits in one byte, and the result is ignored since a handler can do nothing
  // about a failure.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    default:
      return "terminated";
  }
}

}  // namespace

void InstallShutdownSignalSource() {
  static std::once_flag once;
  std::call_once(once, [] {
    // If the pipe cannot be made, no handler is installed, so the default signal actions stay in
    // force.
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      unsigned char byte;
      while (::read(g_pipe[0], &byte, 1) == 1) DeliverShutdownSignal(SignalName(byte));
    }).detach();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes slow system calls interrupted by these signals resume instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);
  });
}

}  // namespace vexa::helper

#include "helper/logging/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace vexa::helper {
namespace {
// Detached threads (the supervisor's background runs, the graceful clean-up) may log
// while the process exits, so the sink is never destroyed.
struct Sink {
  std::mutex mu;
  LogSink sink;  // guarded by mu; empty = "silent"
};
Sink& TheSink() {
  static Sink* const kInstance = new Sink;
  return *kInstance;
}
}  // namespace

LogSink SetLogSink(LogSink sink) {
  Sink& s = TheSink();
  std::lock_guard lock(s.mu);
  std::swap(s.sink, sink);
  return sink;
}

void LogLine(std::string_view line) {
  Sink& s = TheSink();
  std::lock_guard lock(s.mu);
  if (s.sink) s.sink(line);
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  return text;
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = FormatV(format, args);
  va_end(args);
  LogLine(line);
}

}  // namespace vexa::helper

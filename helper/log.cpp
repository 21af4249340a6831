/*
 * Keeps one process-wide sink for log lines behind a mutex, and formats printf-style text for it.
 * SetLogSink swaps in a new sink and returns the old one. LogLine calls the sink while holding the
 * lock, so lines from different threads never interleave, and a sink must not log through LogLine
 * itself.
 */
#include "helper/log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace helper {
namespace {
std::mutex g_mu;
LogSink g_sink;  // guarded by g_mu; empty = "silent"
}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(g_mu);
  std::swap(g_sink, sink);
  return sink;
}

void LogLine(std::string_view line) {
  std::lock_guard lock(g_mu);
  if (g_sink) g_sink(line);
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

}  // namespace helper

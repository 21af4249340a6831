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

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line;
  if (n > 0) {
    line.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), format, args);
    line.resize(static_cast<size_t>(n));
  }
  va_end(args);
  LogLine(line);
}

}  // namespace helper

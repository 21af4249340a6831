/*
 * Keeps one process-wide, mutex-guarded log sink. Lines go to it, or to standard error with a
 * "[flutter] " prefix when it is empty.
 */
#include "standins/flutter/codec/wrapper_log.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace flutter::internal {
namespace {
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}
WrapperLogSink& Sink() {
  static WrapperLogSink sink;
  return sink;
}
}  // namespace

void LogWrapperMessage(std::string_view line) {
  // The sink is copied under the lock and called outside it, so it may call SetWrapperLogSink
  // itself without deadlocking.
  WrapperLogSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(line);
    return;
  }
  std::string text = "[flutter] " + std::string(line) + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

WrapperLogSink SetWrapperLogSink(WrapperLogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  return std::exchange(Sink(), std::move(sink));
}

}  // namespace flutter::internal

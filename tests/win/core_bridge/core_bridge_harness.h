#pragma once
// Drives the core bridge in-process the way the channel does: a UI window that runs the
// UI task message, calls dispatched on this (the UI) thread, and replies awaited by
// pumping its messages. Every test runs in a fresh process (one per test case), with
// LOCALAPPDATA, TEMP and ProgramData pointed at a folder of its own.
#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/fixtures/core_bridge/map_args.h"

namespace vexa::core_bridge::testing {

struct CallReply {
  enum Kind { kPending, kSuccess, kError, kNotImplemented } kind = kPending;
  std::optional<std::string> value;  // success value; nullopt for null
  std::string code;
  std::string message;
  DWORD thread = 0;  // the thread that answered
};

class CoreBridgeHarness {
 public:
  CoreBridgeHarness();  // makes the folders, sets the environment, creates the UI window
  ~CoreBridgeHarness();

  // Dispatches on this thread and pumps messages until the reply arrives (60 s at most).
  CallReply Call(const std::string& method, const ArgSource* args = nullptr);
  CallReply Call(const std::string& method, const MapArgs& args) { return Call(method, &args); }

  // Pumps messages until `done` holds or `timeout_ms` passes; returns `done()`.
  template <typename Pred>
  bool PumpUntil(Pred done, DWORD timeout_ms = 10000);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path CoreFolder() const { return root_ / L"local" / L"vexaapp" / L"Core"; }
  std::string AppLog() const;  // %TEMP%\vexaapp.log

  // The development core's own view (valid once core.dll is loaded).
  static std::string CoreCallLog();
  static int CountCalls(const std::string& prefix);
  HWND window() const { return window_; }

 private:
  void PumpOnce(DWORD wait_ms);
  std::filesystem::path root_;
  HWND window_ = nullptr;
};

void SetEnv(const char* name, const char* value);  // null value removes it

template <typename Pred>
bool CoreBridgeHarness::PumpUntil(Pred done, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (!done()) {
    if (GetTickCount64() >= deadline) return false;
    PumpOnce(20);
  }
  return true;
}

}  // namespace vexa::core_bridge::testing

#pragma once
// A program left running while a test watches it: the service's daemon started from a
// console, with some environment variables of the test's own, its standard output and
// error read through one pipe. The process is ended when the object goes.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::helper::testing {

// The folder of the running test program (where CMake puts the programs it runs).
std::wstring ThisProgramFolder();

class DaemonProcess {
 public:
  // `environment` holds "NAME=VALUE" entries that replace or add to this process's own.
  DaemonProcess(const std::wstring& exe, const std::wstring& arguments, const std::vector<std::wstring>& environment);
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess();

  bool Started() const { return process_ != nullptr; }
  // Waits until the output (CRs removed) holds `text`, or `timeout` passes.
  bool AwaitOutput(const std::string& text, std::chrono::milliseconds timeout);
  std::string Output();

 private:
  void ReadOutput();

  HANDLE process_ = nullptr;
  HANDLE out_read_ = nullptr;
  std::thread reader_;
  std::mutex mu_;  // guards output_
  std::condition_variable grew_;
  std::string output_;
};

}  // namespace vexa::helper::testing

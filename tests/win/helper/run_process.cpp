/*
 * Starts a child process with its standard output and error redirected into two pipes, reads both
 * to their end, then waits for the process and takes its exit code. Handle closes its handle when
 * it goes out of scope, and Drain reads one pipe to end of file and drops carriage returns.
 * Standard error is drained on a second thread while this thread drains standard output, so that
 * neither pipe can fill and stall the child.
 */
#include "tests/win/helper/run_process.h"

#include <gtest/gtest.h>

#include <thread>

namespace vexa::helper::testing {
namespace {

class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE* Out() { return &h_; }
  HANDLE Get() const { return h_; }
  void Reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::string Drain(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  std::string clean;
  for (char c : text) {
    if (c != '\r') clean.push_back(c);
  }
  return clean;
}

}  // namespace

std::wstring WindowsPath(const char* path) {
  // "/a/b" becomes "Z:\a\b", while a path without a leading slash gets no drive prefix; each byte
  // is widened on its own.
  std::wstring wide = path[0] == '/' ? L"Z:" : L"";
  for (const char* p = path; *p; ++p) wide.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
  return wide;
}

ProcessResult RunProcess(const std::wstring& command_line) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  EXPECT_TRUE(CreatePipe(out_read.Out(), out_write.Out(), &inherit, 0));
  EXPECT_TRUE(CreatePipe(err_read.Out(), err_write.Out(), &inherit, 0));
  // Only the write ends are handed to the child; the read ends stay with this process.
  SetHandleInformation(out_read.Get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.Get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write.Get();
  startup.hStdError = err_write.Get();
  PROCESS_INFORMATION info{};
  std::wstring mutable_line = command_line;
  ProcessResult result;
  if (!CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    // A process that could not start gives this exit code with empty output.
    result.exit_code = 0xFFFFFFFF;
    return result;
  }
  // This process's copies of the write ends must close, or ReadFile would never see end of file
  // after the child exits.
  out_write.Reset();
  err_write.Reset();
  std::string err;
  std::thread err_reader([&] { err = Drain(err_read.Get()); });
  result.out = Drain(out_read.Get());
  err_reader.join();
  result.err = err;
  WaitForSingleObject(info.hProcess, INFINITE);
  GetExitCodeProcess(info.hProcess, &result.exit_code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return result;
}

}  // namespace vexa::helper::testing

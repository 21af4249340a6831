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
  ~Handle() { reset(); }
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::string drain(HANDLE pipe) {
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

std::wstring windowsPath(const char* path) {
  std::wstring wide = path[0] == '/' ? L"Z:" : L"";
  for (const char* p = path; *p; ++p) wide.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
  return wide;
}

ProcessResult runProcess(const std::wstring& commandLine) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle outRead, outWrite, errRead, errWrite;
  EXPECT_TRUE(CreatePipe(outRead.out(), outWrite.out(), &inherit, 0));
  EXPECT_TRUE(CreatePipe(errRead.out(), errWrite.out(), &inherit, 0));
  SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite.get();
  startup.hStdError = errWrite.get();
  PROCESS_INFORMATION info{};
  std::wstring mutableLine = commandLine;
  ProcessResult result;
  if (!CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    result.exitCode = 0xFFFFFFFF;
    return result;
  }
  outWrite.reset();
  errWrite.reset();
  std::string err;
  std::thread errReader([&] { err = drain(errRead.get()); });
  result.out = drain(outRead.get());
  errReader.join();
  result.err = err;
  WaitForSingleObject(info.hProcess, INFINITE);
  GetExitCodeProcess(info.hProcess, &result.exitCode);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return result;
}

}  // namespace vexa::helper::testing

/*
 * Starts a child process with an edited copy of this process's environment and with its standard
 * output and error joined into one pipe. A reader thread appends the output, CRs dropped, under
 * mu_ and wakes AwaitOutput through grew_, so the test thread can wait or read at any time. The
 * destructor terminates the child; since only the child held the write end, the reader then sees
 * the pipe end and can be joined.
 */
#include "tests/win/helper/daemon_process.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace vexa::helper::testing {
namespace {

// This process's environment with `changes` ("NAME=VALUE") applied, as a block.
std::wstring EnvironmentBlock(const std::vector<std::wstring>& changes) {
  std::vector<std::wstring> entries;
  wchar_t* all = GetEnvironmentStringsW();
  for (const wchar_t* e = all; *e; e += wcslen(e) + 1) entries.emplace_back(e);
  FreeEnvironmentStringsW(all);
  for (const std::wstring& change : changes) {
    // The name keeps its '=', so "PATH=" never matches "PATHEXT=…". The match ignores case, so
    // "HELPER_LOG_LEVEL=info" also removes "helper_log_level=debug".
    const std::wstring name = change.substr(0, change.find(L'=') + 1);
    std::erase_if(entries, [&](const std::wstring& e) { return _wcsnicmp(e.c_str(), name.c_str(), name.size()) == 0; });
    entries.push_back(change);
  }
  std::wstring block;
  // Each entry ends in a NUL and one more NUL ends the block, as CreateProcessW expects.
  for (const std::wstring& e : entries) block += e + L'\0';
  return block + L'\0';
}

}  // namespace

std::wstring ThisProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L'\\'));
}

DaemonProcess::DaemonProcess(const std::wstring& exe, const std::wstring& arguments,
                             const std::vector<std::wstring>& environment) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_write = nullptr;
  if (!CreatePipe(&out_read_, &out_write, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe: " << GetLastError();
    return;
  }
  // Otherwise the child would also inherit the read end.
  SetHandleInformation(out_read_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = startup.hStdError = out_write;
  PROCESS_INFORMATION info{};
  std::wstring line = L"\"" + exe + L"\" " + arguments;
  std::wstring block = EnvironmentBlock(environment);
  // bInheritHandles TRUE passes out_write to the child; CREATE_UNICODE_ENVIRONMENT is needed
  // because the block is wide text.
  if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                     nullptr, &startup, &info)) {
    process_ = info.hProcess;
    CloseHandle(info.hThread);
  } else {
    ADD_FAILURE() << "CreateProcessW " << std::string(exe.begin(), exe.end()) << ": " << GetLastError();
  }
  // Only the child holds the write end now: the reader sees the end of the output when
  // the child ends.
  CloseHandle(out_write);
  // Started even when CreateProcessW failed: with no writer left, ReadFile fails at once and the
  // thread ends.
  reader_ = std::thread([this] { ReadOutput(); });
}

DaemonProcess::~DaemonProcess() {
  if (process_) {
    // Ending the child closes the last write end, which lets ReadOutput's loop stop before the
    // join below.
    TerminateProcess(process_, 0);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
  }
  if (reader_.joinable()) reader_.join();
  if (out_read_) CloseHandle(out_read_);
}

void DaemonProcess::ReadOutput() {
  char buffer[4096];
  DWORD n = 0;
  // ReadFile fails with a broken pipe once every write end is closed, which ends the loop.
  while (ReadFile(out_read_, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    std::lock_guard lock(mu_);
    for (DWORD i = 0; i < n; ++i)
      if (buffer[i] != '\r') output_.push_back(buffer[i]);
    grew_.notify_all();
  }
}

bool DaemonProcess::AwaitOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return grew_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

std::string DaemonProcess::Output() {
  std::lock_guard lock(mu_);
  return output_;
}

}  // namespace vexa::helper::testing

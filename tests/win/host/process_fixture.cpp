/*
 * Gives each test a throwaway folder tree and an environment map pointing the user folders into
 * it, then launches programs in that environment. StartProcess turns the map into a wide
 * environment block, and WaitFor bounds the wait, terminating a process that overstays. RunProcess
 * and RunningProcess share both helpers and differ only in when they wait and who closes the
 * handle. ReadLogLines splits files at CR LF and fails the test on bare LF or a missing
 * terminator. IndexOf returns lines.size() on a miss, which the tests use as "not found".
 */
#include "tests/win/host/process_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vexa::host::testing {
namespace fs = std::filesystem;

namespace {

// Uppercases each character so Environment can compare variable names without regard to case.
std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(towupper(c));
  return text;
}

// The environment block CreateProcessW takes: NAME=value\0 ... \0
std::wstring EnvironmentBlock(const std::map<std::wstring, std::wstring>& environment) {
  std::wstring block;
  for (const auto& [name, value] : environment) {
    block += name + L"=" + value;
    block.push_back(L'\0');
  }
  // Ends the block with an extra null, so {PATH: x} becomes "PATH=x\0\0".
  block.push_back(L'\0');
  return block;
}

HANDLE StartProcess(const fs::path& program, const std::wstring& arguments,
                    const std::map<std::wstring, std::wstring>& environment, const fs::path& working_directory) {
  // The program path is quoted so that spaces in the sandbox path do not split it into separate
  // arguments.
  std::wstring command_line = L"\"" + program.wstring() + L"\" " + arguments;
  std::wstring block = EnvironmentBlock(environment);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets the string's mutable buffer;
  // CREATE_UNICODE_ENVIRONMENT matches the wide block.
  if (!CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT, block.data(), working_directory.wstring().c_str(), &startup, &info)) {
    ADD_FAILURE() << "CreateProcessW " << program.string() << " failed: " << GetLastError();
    return nullptr;
  }
  // Only the process handle is needed for waiting, so the thread handle is closed at once.
  CloseHandle(info.hThread);
  return info.hProcess;
}

ProcessResult WaitFor(HANDLE process, DWORD timeout_ms) {
  ProcessResult result;
  if (process == nullptr) return result;
  // On a time-out or wait failure, the process is terminated and briefly waited for, and finished
  // stays false.
  if (WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    return result;
  }
  result.finished = true;
  GetExitCodeProcess(process, &result.exit_code);
  return result;
}

}  // namespace

Sandbox::Sandbox() {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, base);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::wstring name = L"vexa-host-";
  if (test != nullptr) {
    for (const char* p = test->name(); *p; ++p) name.push_back(static_cast<wchar_t>(*p));
  }
  // The test name, process id and tick count together keep folders apart across repeated tests and
  // concurrent test binaries.
  name += L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
  root_ = fs::path(base) / name;
  fs::create_directories(root_);
  for (const fs::path& folder : {temp(), local_app_data(), app_data(), program_data(), user_profile(), install()}) {
    fs::create_directories(folder);
  }
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when files are still in use.
  fs::remove_all(root_, ignored);
}

std::map<std::wstring, std::wstring> Sandbox::Environment(const std::map<std::wstring, std::wstring>& overrides) const {
  std::map<std::wstring, std::wstring> environment;
  LPWCH strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    std::wstring text(entry);
    // The search starts at index 1 because some entries begin with '=', such as "=C:=C:\x"; that
    // one splits at index 3 into name "=C:".
    size_t equals = text.find(L'=', 1);
    if (equals == std::wstring::npos) continue;
    environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  FreeEnvironmentStringsW(strings);

  std::map<std::wstring, std::wstring> wanted = {
      {L"TEMP", temp().wstring()},
      {L"TMP", temp().wstring()},
      {L"LOCALAPPDATA", local_app_data().wstring()},
      {L"APPDATA", app_data().wstring()},
      {L"ProgramData", program_data().wstring()},
      {L"USERPROFILE", user_profile().wstring()},
  };
  // Overrides replace the sandbox defaults by exact name before the case-insensitive cleanup
  // below.
  for (const auto& [name, value] : overrides) wanted[name] = value;
  for (const auto& [name, value] : wanted) {
    // Environment names are case-insensitive: drop every spelling before setting one.
    for (auto it = environment.begin(); it != environment.end();) {
      // A variable inherited as "Temp" is dropped before "TEMP" is set, so the child never sees
      // two spellings.
      it = Upper(it->first) == Upper(name) ? environment.erase(it) : std::next(it);
    }
    // An empty value leaves the name erased, which is how a test removes a variable entirely.
    if (!value.empty()) environment[name] = value;
  }
  return environment;
}

fs::path TestBinaryFolder() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, length)).parent_path();
}

void CopyInto(const fs::path& from, const fs::path& to, const std::vector<std::wstring>& names) {
  fs::create_directories(to);
  for (const auto& name : names) {
    // overwrite_existing lets a test copy into a folder that already holds the file.
    fs::copy(from / name, to / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
}

ProcessResult RunProcess(const fs::path& program, const std::wstring& arguments,
                         const std::map<std::wstring, std::wstring>& environment, const fs::path& working_directory,
                         DWORD timeout_ms) {
  HANDLE process = StartProcess(program, arguments, environment, working_directory);
  ProcessResult result = WaitFor(process, timeout_ms);
  // WaitFor never closes the handle, so the handle is closed here.
  if (process != nullptr) CloseHandle(process);
  return result;
}

RunningProcess::RunningProcess(const fs::path& program, const std::wstring& arguments,
                               const std::map<std::wstring, std::wstring>& environment,
                               const fs::path& working_directory)
    : process_(StartProcess(program, arguments, environment, working_directory)) {}

RunningProcess::~RunningProcess() {
  if (process_ == nullptr) return;
  // Only a process that is still running is terminated; one that has already exited is just
  // closed.
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 10000);
  }
  CloseHandle(process_);
}

ProcessResult RunningProcess::Wait(DWORD timeout_ms) { return WaitFor(process_, timeout_ms); }

bool WaitUntil(const std::function<bool()>& condition, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  while (!condition()) {
    // The condition is checked before the deadline, so a condition that holds late still returns
    // true.
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
  return true;
}

std::optional<std::string> ReadFileText(const fs::path& path) {
  // Binary mode keeps CR LF intact for ReadLogLines to check.
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> ReadLogLines(const fs::path& path) {
  std::vector<std::string> lines;
  auto text = ReadFileText(path);
  if (!text) {
    ADD_FAILURE() << "cannot read " << path.string();
    return lines;
  }
  size_t start = 0;
  // An empty file yields no lines and no failure.
  while (start < text->size()) {
    size_t end = text->find("\r\n", start);
    if (end == std::string::npos) {
      // Text after the last CR LF is reported and dropped rather than returned as a line.
      ADD_FAILURE() << path.string() << ": last line has no CR LF";
      break;
    }
    std::string line = text->substr(start, end - start);
    // A lone LF inside a CR LF–terminated line is flagged, but the line is still kept.
    EXPECT_EQ(line.find('\n'), std::string::npos) << path.string() << ": bare LF in " << line;
    lines.push_back(std::move(line));
    start = end + 2;
  }
  return lines;
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& fragment, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(fragment) != std::string::npos) return i;
  }
  return lines.size();
}

}  // namespace vexa::host::testing

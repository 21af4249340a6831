#pragma once
// Running host programs in a sandbox for Wine tests: a throwaway folder tree that
// stands in for the install folder and the user's folders, an environment that points
// TEMP, LOCALAPPDATA, APPDATA, ProgramData and USERPROFILE into it, and a bounded wait
// for the program's exit.
#include <windows.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexa::host::testing {

// A log line's time stamp, as a regular expression.
inline constexpr char kTimestampPattern[] = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})";

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path temp() const { return root_ / "temp"; }
  std::filesystem::path local_app_data() const { return root_ / "local"; }
  std::filesystem::path app_data() const { return root_ / "roaming"; }
  std::filesystem::path program_data() const { return root_ / "programdata"; }
  std::filesystem::path user_profile() const { return root_ / "profile"; }
  std::filesystem::path install() const { return root_ / "install"; }

  // The environment of the sandboxed program: the current one with the user folders
  // pointing into the sandbox; `overrides` set (empty value: removed) on top.
  std::map<std::wstring, std::wstring> Environment(const std::map<std::wstring, std::wstring>& overrides = {}) const;

 private:
  std::filesystem::path root_;
};

// The folder of the running test binary (where the probe programs are built).
std::filesystem::path TestBinaryFolder();

// Copies `names` from `from` into `to` (files or folders, recursively).
void CopyInto(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::vector<std::wstring>& names);

struct ProcessResult {
  bool finished = false;  // false: still running after the time-out (then terminated)
  DWORD exit_code = 0;
};

// Runs `program` with `arguments` (already quoted), the environment and the working
// directory, and waits for it to end (at most `timeout_ms`).
ProcessResult RunProcess(const std::filesystem::path& program, const std::wstring& arguments,
                         const std::map<std::wstring, std::wstring>& environment,
                         const std::filesystem::path& working_directory, DWORD timeout_ms = 60000);

// A started process the test waits for later.
class RunningProcess {
 public:
  RunningProcess(const std::filesystem::path& program, const std::wstring& arguments,
                 const std::map<std::wstring, std::wstring>& environment,
                 const std::filesystem::path& working_directory);
  ~RunningProcess();  // terminates the process if it still runs
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  bool running() const { return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  DWORD id() const { return process_ != nullptr ? GetProcessId(process_) : 0; }
  ProcessResult Wait(DWORD timeout_ms);

 private:
  HANDLE process_ = nullptr;
};

// Polls `condition` (every 20 ms) until it holds or `timeout_ms` passed; returns it.
// For states of other processes that offer nothing to wait on (a window appearing).
bool WaitUntil(const std::function<bool()>& condition, DWORD timeout_ms = 30000);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> ReadFileText(const std::filesystem::path& path);

// The file's lines (split at CR LF); fails the test if a line ends without CR LF.
std::vector<std::string> ReadLogLines(const std::filesystem::path& path);

// Index of the first line at or after `from` that contains `fragment`; lines.size() if none.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& fragment, size_t from = 0);

}  // namespace vexa::host::testing

/*
 * Registers and removes a named source under the Application event log's registry key, and writes
 * events through it. installEventSource creates or opens the source's key under HKEY_LOCAL_MACHINE
 * and writes three values in order, returning at the first failing write with that step named.
 * removeEventSource deletes the key. EventLogger holds the handle from RegisterEventSourceW and
 * releases it on destruction. Error and Info funnel into report, which converts UTF-8 text to
 * UTF-16 before calling ReportEventW.
 */
#include "helper/event_log_win.h"

#include "common/utf.h"
#include "helper/platform/win_error.h"

namespace helper {
namespace {

// The trailing backslash lets a source name be appended directly to form its key path.
constexpr const wchar_t* kApplicationLog = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The system's generic message file: every event shows its text as given.
constexpr const wchar_t* kMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";

// Owns one registry key handle: out() gives its address to the create call, and the destructor
// closes the key, so every early return in installEventSource releases it. Copying is deleted
// because two copies would close one handle twice.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace

vexa::Status installEventSource(const std::wstring& name) {
  const std::wstring path = kApplicationLog + name;
  RegKey key;
  // Creates the key when absent or opens the existing one, asking only for the right to set
  // values.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.out(),
                               nullptr);
  if (rc != ERROR_SUCCESS) return platform::WinError("create event log source", rc);
  const std::wstring file = kMessageFile;
  // The byte count includes the terminating null, so a 37-character path takes (37 + 1) * 2 = 76
  // bytes. REG_EXPAND_SZ marks %SystemRoot% for expansion when the value is read.
  rc = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                      static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return platform::WinError("set event log message file", rc);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                      sizeof types);
  if (rc != ERROR_SUCCESS) return platform::WinError("set event log types", rc);
  const DWORD custom = 1;
  rc = RegSetValueExW(key.get(), L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&custom),
                      sizeof custom);
  if (rc != ERROR_SUCCESS) return platform::WinError("mark event log source", rc);
  return vexa::Status::Ok();
}

vexa::Status removeEventSource(const std::wstring& name) {
  const std::wstring path = kApplicationLog + name;
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  // A missing key counts as success, so removing a source twice is harmless.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return platform::WinError("remove event log source", rc);
  return vexa::Status::Ok();
}

vexa::Result<EventLogger> EventLogger::Open(const std::wstring& source) {
  HANDLE h = RegisterEventSourceW(nullptr, source.c_str());
  if (!h) return platform::WinError("open event log", GetLastError());
  return EventLogger(h);
}

EventLogger::~EventLogger() {
  if (h_) DeregisterEventSource(h_);
}

void EventLogger::Error(std::string_view message) { report(EVENTLOG_ERROR_TYPE, message); }
void EventLogger::Info(std::string_view message) { report(EVENTLOG_INFORMATION_TYPE, message); }

void EventLogger::report(WORD type, std::string_view message) {
  // Text that is not valid UTF-8 is replaced by a fixed notice, so the event is still written.
  std::wstring text = vexa::Utf8ToWide(message).value_or(L"(message not valid UTF-8)");
  const wchar_t* strings[] = {text.c_str()};
  // Event id 1 with one insertion string: the generic message file shows it as is.
  ReportEventW(h_, type, 0, 1, nullptr, 1, 0, strings, nullptr);
}

}  // namespace helper

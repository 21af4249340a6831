/*
 * Registers and removes an Application event log source in the registry, and writes events through
 * a registered source handle. InstallEventSource creates or opens the source's key under
 * HKEY_LOCAL_MACHINE. It writes the message file, the supported types and the custom-source flag
 * in that order, returning at the first failure with the step named. EventLogger::Open wraps the
 * handle from RegisterEventSourceW. Error and Info pass their event type to Report, which converts
 * UTF-8 to UTF-16 and writes one event.
 */
#include "helper/logging/event_log_win.h"

#include "common/utf.h"
#include "common/win/reg_key.h"
#include "helper/platform/win_error.h"

namespace vexa::helper {
namespace {

// Ends with a backslash so appending a source name yields that source's key path.
constexpr const wchar_t* kApplicationLog = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The system's generic message file: every event shows its text as given.
constexpr const wchar_t* kMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";

}  // namespace

vexa::Status InstallEventSource(const std::wstring& name) {
  const std::wstring path = kApplicationLog + name;
  vexa::win::RegKey key;
  LSTATUS rc = key.Create(HKEY_LOCAL_MACHINE, path.c_str(), KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return platform::WinError("create event log source", rc);
  rc = key.WriteText(L"EventMessageFile", kMessageFile, REG_EXPAND_SZ);
  if (rc != ERROR_SUCCESS) return platform::WinError("set event log message file", rc);
  rc = key.WriteDword(L"TypesSupported", EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE);
  if (rc != ERROR_SUCCESS) return platform::WinError("set event log types", rc);
  rc = key.WriteDword(L"CustomSource", 1);
  if (rc != ERROR_SUCCESS) return platform::WinError("mark event log source", rc);
  return vexa::Status::Ok();
}

vexa::Status RemoveEventSource(const std::wstring& name) {
  const std::wstring path = kApplicationLog + name;
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  // A source whose key is already gone counts as removed.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return platform::WinError("remove event log source", rc);
  return vexa::Status::Ok();
}

vexa::Result<EventLogger> EventLogger::Open(const std::wstring& source) {
  vexa::win::UniqueEventSource handle(RegisterEventSourceW(nullptr, source.c_str()));
  // RegisterEventSourceW returns null on failure and leaves the cause for GetLastError.
  if (!handle) return platform::WinError("open event log", GetLastError());
  return EventLogger(std::move(handle));
}

void EventLogger::Error(std::string_view message) { Report(EVENTLOG_ERROR_TYPE, message); }
void EventLogger::Info(std::string_view message) { Report(EVENTLOG_INFORMATION_TYPE, message); }

void EventLogger::Report(WORD type, std::string_view message) {
  // Text that is not valid UTF-8 is replaced by a fixed notice, so the event is still written.
  std::wstring text = vexa::Utf8ToWide(message).value_or(L"(message not valid UTF-8)");
  const wchar_t* strings[] = {text.c_str()};
  // Event id 1 with one insertion string: the generic message file shows it as is.
  ReportEventW(source_.get(), type, 0, 1, nullptr, 1, 0, strings, nullptr);
}

}  // namespace vexa::helper

#pragma once
// The service's event-log source (Application log) and a logger writing to it.
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/win/unique_handle.h"

namespace vexa::helper {

// Registers `name` as a source whose messages are plain text. An existing source is
// updated in place.
vexa::Status InstallEventSource(const std::wstring& name);
// Removes the source; a source that does not exist is not an error.
vexa::Status RemoveEventSource(const std::wstring& name);

// Writes errors and information to the event log under a source. Owns the handle.
class EventLogger {
 public:
  static vexa::Result<EventLogger> Open(const std::wstring& source);
  EventLogger(EventLogger&&) noexcept = default;
  EventLogger& operator=(EventLogger&&) = delete;

  void Error(std::string_view message);
  void Info(std::string_view message);

 private:
  explicit EventLogger(vexa::win::UniqueEventSource source) : source_(std::move(source)) {}
  void Report(WORD type, std::string_view message);
  vexa::win::UniqueEventSource source_;
};

}  // namespace vexa::helper

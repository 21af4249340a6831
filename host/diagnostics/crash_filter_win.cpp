/*
 * Records each unhandled structured exception as one log line. CrashFilter gathers the code, the
 * address, the first two parameters and the module holding the address into CrashFacts on the
 * stack. It formats them with FormatCrashLine, then hands the exception on to the filter it
 * replaced.
 */
#include "host/diagnostics/crash_filter_win.h"

#include <windows.h>

#include <cstdint>

#include "host/diagnostics/crash_line.h"
#include "host/diagnostics/log_clock_win.h"
#include "host/diagnostics/log_files.h"

namespace vexa::host {
namespace {

// Written only by InstallCrashFilter and read by CrashFilter.
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

// Fills the module fields of `facts` for the module that holds the exception address.
void DescribeModule(const void* address, CrashFacts& facts, char (&name)[260]) {
  HMODULE module = nullptr;
  // UNCHANGED_REFCOUNT keeps the lookup from taking a module reference that the filter would then
  // have to release.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module) ||
      module == nullptr) {
    return;
  }
  facts.module_found = true;
  facts.module_base = reinterpret_cast<uintptr_t>(module);

  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;  // name stays unknown: printed as "?"
  DWORD start = length;
  while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') --start;
  // Converts at most 259 bytes so the terminator written below always fits. A name that does not
  // fit makes the conversion fail, and it stays unknown.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, path + start, static_cast<int>(length - start), name, sizeof name - 1,
                                  nullptr, nullptr);
  if (bytes <= 0) return;
  name[bytes] = '\0';
  facts.module_name = name;
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info) {
  char timestamp[kTimestampBuffer];
  FormatLocalNow(timestamp);

  CrashFacts facts;
  // Lives in this frame because facts.module_name points into it until the line is written.
  char module_name[260] = "";
  if (info != nullptr && info->ExceptionRecord != nullptr) {
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    facts.has_record = true;
    facts.code = record.ExceptionCode;
    facts.address = reinterpret_cast<uintptr_t>(record.ExceptionAddress);
    if (record.ExceptionAddress != nullptr) DescribeModule(record.ExceptionAddress, facts, module_name);
    facts.parameter_count = record.NumberParameters;
    // Only two parameters are kept; for an access violation they are the access kind and the
    // faulting address.
    for (DWORD i = 0; i < 2 && i < record.NumberParameters; ++i) {
      facts.parameters[i] = record.ExceptionInformation[i];
    }
  }

  char line[kCrashLineBuffer];
  FormatCrashLine(timestamp, facts, line);
  LogCrash(line);

  if (g_previous_filter != nullptr) return g_previous_filter(info);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void InstallCrashFilter() {
  LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(CrashFilter);
  // Installed twice: keep the filter from before the first install, never chain to ourselves.
  if (previous != CrashFilter) g_previous_filter = previous;
}

}  // namespace vexa::host

#include "helper/supervision/process_table_win.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <utility>
#include <vector>

#include "common/utf.h"
#include "helper/platform/system_library.h"
#include "helper/platform/unique_handle.h"
#include "helper/supervision/listener_table.h"
#include "helper/supervision/port_ownership.h"

namespace helper::supervision {
namespace {

using Handle = platform::UniqueHandle;

std::optional<std::string> ImagePath(HANDLE process) {
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!QueryFullProcessImageNameW(process, 0, path, &size)) return std::nullopt;
  return vexa::WideToUtf8(std::wstring_view(path, size));
}

std::optional<bool> RunsUnderSystemAccount(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinLocalServiceSid) ||
         IsWellKnownSid(sid, WinNetworkServiceSid);
}

}  // namespace

std::optional<uint32_t> WinProcessTable::getListeningPID(int port) {
  static platform::SystemFunction<decltype(GetExtendedTcpTable)> getTable(L"iphlpapi.dll",
                                                                          "GetExtendedTcpTable");
  auto fn = getTable.Get();
  if (!fn) return std::nullopt;
  DWORD size = 0;
  if ((*fn)(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
          ERROR_INSUFFICIENT_BUFFER ||
      size == 0)
    return std::nullopt;
  std::vector<std::byte> table(size);
  if ((*fn)(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR)
    return std::nullopt;
  table.resize(std::min<size_t>(size, table.size()));
  return findListeningPid(table, port);
}

ProcessFacts WinProcessTable::describeProcess(uint32_t pid) {
  ProcessFacts facts;
  DWORD session = 0;
  if (ProcessIdToSessionId(pid, &session)) facts.sessionId = session;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return facts;
  facts.imagePath = ImagePath(process.get());
  facts.systemAccount = RunsUnderSystemAccount(process.get());
  return facts;
}

bool WinProcessTable::killProcess(uint32_t pid) {
  Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return process && TerminateProcess(process.get(), 1);
}

uint32_t WinProcessTable::currentProcessId() { return GetCurrentProcessId(); }

std::optional<std::string> getProcessName(uint32_t pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  auto path = ImagePath(process.get());
  if (!path) return std::nullopt;
  return std::string(imageFileName(*path));
}

}  // namespace helper::supervision

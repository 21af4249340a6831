/*
 * Answers on Windows which process listens on a local IPv4 TCP port, what a given process is, and
 * which user sits at the console. getListeningPID binds GetExtendedTcpTable at first use, sizes
 * and fetches the listener table with owning pids, and hands its bytes to FindListeningPid.
 * OpenProcess opens one handle, adding terminate rights only when asked. WinHeldProcess reads the
 * image path and token facts through that same handle when built, so facts and termination refer
 * to one process. Token data is read with TokenValue for fixed-size classes and TokenBuffer for
 * variable-size ones.
 */
#include "helper/supervision/process_table_win.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <utility>
#include <vector>

#include "common/utf.h"
#include "helper/platform/system_library.h"
#include "common/win/unique_handle.h"
#include "helper/supervision/listener_table.h"
#include "helper/supervision/port_ownership.h"

namespace vexa::helper::supervision {
namespace {

using Handle = vexa::win::UniqueHandle;

// The longest path Windows hands out (in UTF-16 units, with the terminator): a product
// installed in a deep folder must still be recognised by its path.
constexpr DWORD kLongestPath = 32768;

// On success size holds the characters written without the terminator, so the view ends exactly at
// the path; a failed query gives nullopt.
std::optional<std::string> ImagePath(HANDLE process) {
  std::vector<wchar_t> path(kLongestPath);
  DWORD size = kLongestPath;
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return std::nullopt;
  return vexa::WideToUtf8(std::wstring_view(path.data(), size));
}

// A fixed-size token information class, or nothing.
template <typename T>
std::optional<T> TokenValue(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  // Value-initialised so the result is zero-filled; the call fails, giving nullopt, when the
  // buffer is too small for the class.
  T value{};
  DWORD size = 0;
  if (!GetTokenInformation(token, what, &value, sizeof value, &size)) return std::nullopt;
  return value;
}

// A variable-size token information class (TokenUser, TokenIntegrityLevel), or nothing.
std::optional<std::vector<BYTE>> TokenBuffer(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  // This sizing call passes no buffer and only reports the needed size, so its result is ignored;
  // a size of 0 means the class cannot be read.
  GetTokenInformation(token, what, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, what, buffer.data(), size, &size)) return std::nullopt;
  return buffer;
}

std::optional<std::string> SidText(PSID sid) {
  wchar_t* text = nullptr;
  // The text from ConvertSidToStringSidW must be released with LocalFree, which happens after
  // conversion whatever its outcome.
  if (!ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::optional<std::string> narrow = vexa::WideToUtf8(text);
  LocalFree(text);
  return narrow;
}

std::optional<std::string> TokenUserSid(HANDLE token) {
  auto buffer = TokenBuffer(token, TokenUser);
  if (!buffer) return std::nullopt;
  // The SID points into buffer, so it is converted while buffer is still alive.
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer->data())->User.Sid);
}

// Fills the session, account and integrity of `facts` from a process's token.
void ReadToken(HANDLE token, ProcessFacts& facts) {
  // Each part is filled on its own; a class that cannot be read leaves its field unset, so facts
  // may be partly filled.
  if (auto session = TokenValue<DWORD>(token, TokenSessionId)) facts.session_id = *session;
  if (auto user = TokenBuffer(token, TokenUser)) {
    PSID sid = reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid;
    facts.user = SidText(sid);
    // Only LocalSystem, LocalService and NetworkService count as system accounts; an
    // administrator's SID does not.
    facts.system_account = IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinLocalServiceSid) ||
                           IsWellKnownSid(sid, WinNetworkServiceSid);
  }
  if (auto label = TokenBuffer(token, TokenIntegrityLevel)) {
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label->data())->Label.Sid;
    // The integrity level is the label SID's last sub-authority, its mandatory level RID; a label
    // without sub-authorities leaves integrity unset.
    if (IsValidSid(sid) && *GetSidSubAuthorityCount(sid) > 0)
      facts.integrity = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
  }
}

class WinHeldProcess final : public HeldProcess {
 public:
  // facts_ is declared after process_, so it is initialised from the handle already moved into
  // process_; reordering the fields would read through an empty handle.
  WinHeldProcess(Handle process, bool can_terminate)
      : process_(std::move(process)), can_terminate_(can_terminate), facts_(DescribeProcessHandle(process_.get())) {}
  const ProcessFacts& Facts() const override { return facts_; }
  // The process ends with exit code 1; without terminate rights TerminateProcess is not called.
  bool Terminate() override { return can_terminate_ && TerminateProcess(process_.get(), 1); }

 private:
  Handle process_;
  bool can_terminate_;
  ProcessFacts facts_;
};

}  // namespace

ProcessFacts DescribeProcessHandle(HANDLE process) {
  ProcessFacts facts;
  facts.image_path = ImagePath(process);
  HANDLE raw = nullptr;
  // Without a token only the image path is filled.
  if (OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    Handle token(raw);
    ReadToken(token.get(), facts);
  }
  return facts;
}

std::optional<uint32_t> WinProcessTable::getListeningPID(int port) {
  // Static, so the function is bound once and reused by later calls; a failed bind gives nullopt.
  static platform::SystemFunction<decltype(GetExtendedTcpTable)> get_table(L"iphlpapi.dll", "GetExtendedTcpTable");
  auto fn = get_table.Get();
  if (!fn) return std::nullopt;
  DWORD size = 0;
  // The sizing call must answer ERROR_INSUFFICIENT_BUFFER with a non-zero size; any other answer
  // is treated as no listener.
  if ((*fn)(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != ERROR_INSUFFICIENT_BUFFER || size == 0)
    return std::nullopt;
  std::vector<std::byte> table(size);
  if ((*fn)(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) return std::nullopt;
  // The vector is cut to the size the second call reports when that is smaller, and never grown.
  table.resize(std::min<size_t>(size, table.size()));
  return FindListeningPid(table, port);
}

std::unique_ptr<HeldProcess> WinProcessTable::OpenProcess(uint32_t pid, ProcessAccess access) {
  const bool terminate = access == ProcessAccess::kQueryAndTerminate;
  // PROCESS_QUERY_LIMITED_INFORMATION is what DescribeProcessHandle needs; PROCESS_TERMINATE is
  // added only for kQueryAndTerminate.
  const DWORD rights = PROCESS_QUERY_LIMITED_INFORMATION | (terminate ? PROCESS_TERMINATE : 0);
  Handle process(::OpenProcess(rights, FALSE, pid));
  if (!process) return nullptr;
  return std::make_unique<WinHeldProcess>(std::move(process), terminate);
}

std::optional<std::string> WinProcessTable::ActiveConsoleUser() {
  using QueryUserTokenFn = BOOL WINAPI(ULONG, PHANDLE);
  static platform::SystemFunction<QueryUserTokenFn> query_user_token(L"wtsapi32.dll", "WTSQueryUserToken");
  const DWORD session = WTSGetActiveConsoleSessionId();
  if (session == 0xFFFFFFFF) return std::nullopt;  // nobody at the console
  auto fn = query_user_token.Get();
  if (!fn) return std::nullopt;
  HANDLE raw = nullptr;
  // Any failure of the token query is reported as no console user, the same as an empty console.
  if (!(*fn)(session, &raw)) return std::nullopt;
  Handle token(raw);
  // The user is given as the SID's string form, the same form ReadToken stores in facts.user, so
  // the two can be compared.
  return TokenUserSid(token.get());
}

uint32_t WinProcessTable::CurrentProcessId() { return GetCurrentProcessId(); }

std::optional<std::string> getProcessName(uint32_t pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  auto path = ImagePath(process.get());
  if (!path) return std::nullopt;
  // The file name is copied into an owned string before path goes out of scope.
  return std::string(ImageFileName(*path));
}

}  // namespace vexa::helper::supervision

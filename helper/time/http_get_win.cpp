/*
 * Performs one GET through WinHTTP functions bound at run time. They are loaded from the system
 * folder once per process. Then a session without a proxy, a connection and a request are opened,
 * each owned by a handle that closes through the bound close function. One deadline is fixed at
 * the start, and before each blocking step (send, response head, every body read) the request's
 * limits are lowered to what remains. The body is gathered in 8 KiB reads and refused once it
 * exceeds 1 MiB.
 */
#include "helper/time/http_get_win.h"

#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "common/utf.h"
#include "common/win/unique_handle.h"
#include "helper/platform/system_library.h"
#include "helper/platform/win_error.h"

namespace vexa::helper {
namespace {

// The WinHTTP functions this client uses, bound by name from the system folder at first
// use (the service imports no library outside the known-DLL list at link time).
struct WinHttpApi {
  decltype(WinHttpOpen)* open = nullptr;
  decltype(WinHttpConnect)* Connect = nullptr;
  decltype(WinHttpOpenRequest)* open_request = nullptr;
  decltype(WinHttpSetTimeouts)* set_timeouts = nullptr;
  decltype(WinHttpSetOption)* set_option = nullptr;
  decltype(WinHttpSendRequest)* send_request = nullptr;
  decltype(WinHttpReceiveResponse)* receive_response = nullptr;
  decltype(WinHttpReadData)* read_data = nullptr;
  decltype(WinHttpCloseHandle)* close_handle = nullptr;
};

template <typename Fn>
vexa::Status Bind(const platform::Module& module, const char* name, Fn*& out) {
  // A name that cannot be bound leaves `out` untouched and returns the module's error.
  auto fn = module.Bind<Fn>(name);
  if (!fn) return fn.error();
  out = *fn;
  return vexa::Status::Ok();
}

// The bound functions, or the error of the first that could not be bound (remembered).
vexa::Result<const WinHttpApi*> winHttp() {
  static std::once_flag once;
  static platform::Module* module = nullptr;  // kept for the life of the process
  static WinHttpApi api;
  static vexa::Error failure;
  static bool ok = false;
  // Runs once even with concurrent callers; a failure stays in `failure` and is returned on every
  // later call, so a missing library or function is never retried.
  std::call_once(once, [] {
    auto loaded = platform::LoadSystemLibrary(L"winhttp.dll");
    if (!loaded) {
      failure = loaded.error();
      return;
    }
    // Allocated and never freed, so the bound function pointers stay valid for the whole process.
    module = new platform::Module(std::move(*loaded));
    // Every Bind in the list runs while the list is built; the loop then reports the first failure
    // in list order, and `ok` stays false so a partly filled table is never returned.
    for (vexa::Status status :
         {Bind(*module, "WinHttpOpen", api.open), Bind(*module, "WinHttpConnect", api.Connect),
          Bind(*module, "WinHttpOpenRequest", api.open_request), Bind(*module, "WinHttpSetTimeouts", api.set_timeouts),
          Bind(*module, "WinHttpSetOption", api.set_option), Bind(*module, "WinHttpSendRequest", api.send_request),
          Bind(*module, "WinHttpReceiveResponse", api.receive_response),
          Bind(*module, "WinHttpReadData", api.read_data), Bind(*module, "WinHttpCloseHandle", api.close_handle)}) {
      if (!status) {
        failure = status.error();
        return;
      }
    }
    ok = true;
  });
  if (!ok) return failure;
  return &api;
}

// A WinHTTP handle, closed through the bound WinHttpCloseHandle.
vexa::win::UniqueInternetHandle Own(const WinHttpApi& api, HINTERNET handle) {
  return vexa::win::UniqueInternetHandle(handle, {api.close_handle});
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 1 while time remains, 0 when none.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Truncates to whole milliseconds: 1.5 ms left gives 1, while anything under 1 ms gives 0, which
  // callers treat as a time-out.
  return left <= 0 ? 0 : static_cast<int>(left);
}

vexa::Error TimedOut() { return vexa::Error{"http get: time-out", ERROR_WINHTTP_TIMEOUT}; }

// Bounds the next blocking step by what is left of the whole exchange.
bool LimitNextStep(const WinHttpApi& http, HINTERNET request, Clock::time_point deadline) {
  int left = RemainingMs(deadline);
  if (left == 0) return false;
  // Resolve, connect, send and receive limits all get the same remaining milliseconds.
  http.set_timeouts(request, left, left, left, left);
  // Waiting for the response head has a limit of its own (infinite unless set).
  DWORD response_limit = static_cast<DWORD>(left);
  http.set_option(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit, sizeof response_limit);
  return true;
}

}  // namespace

vexa::Result<std::string> HttpGet(const std::string& host_port, const std::string& path,
                                  std::chrono::milliseconds timeout, HttpScheme scheme) {
  const auto deadline = Clock::now() + timeout;
  const bool secure = scheme == HttpScheme::kHttps;
  std::string host = host_port;
  INTERNET_PORT port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  // Only a single colon splits host and port: "h:8080" gives port 8080, while text with two or
  // more colons, such as a bare IPv6 address, stays whole as the host with the default port.
  if (auto colon = host_port.rfind(':'); colon != std::string::npos && host_port.find(':') == colon) {
    host = host_port.substr(0, colon);
    // atoi reads leading digits only; "h:" or "h:x" gives 0 and is refused below, as is 70000.
    int value = std::atoi(host_port.c_str() + colon + 1);
    if (value <= 0 || value > 65535) return vexa::Error{"http get: bad port in " + host_port};
    port = static_cast<INTERNET_PORT>(value);
  }
  auto whost = vexa::Utf8ToWide(host);
  auto wpath = vexa::Utf8ToWide(path);
  if (!whost || !wpath) return vexa::Error{"http get: host or path is not valid text"};
  auto api = winHttp();
  if (!api) return api.error().Wrap("http get");
  const WinHttpApi& http = **api;

  // The no-proxy access type makes the request connect directly, ignoring any proxy configured for
  // WinHTTP.
  auto session = Own(http, http.open(L"vexahelper/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return platform::WinError("http get: open session", GetLastError());
  // Session defaults use the whole time-out; the request's own limits are narrowed before each
  // step.
  const int total = static_cast<int>(timeout.count());
  http.set_timeouts(session.get(), total, total, total, total);
  auto connection = Own(http, http.Connect(session.get(), whost->c_str(), port, 0));
  if (!connection) return platform::WinError("http get: connect " + host_port, GetLastError());
  // WINHTTP_FLAG_SECURE: TLS, with the certificate checked (no SECURITY_FLAG_IGNORE_*).
  auto request = Own(http, http.open_request(connection.get(), L"GET", wpath->c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return platform::WinError("http get: open request", GetLastError());

  // A passed deadline returns the time-out error without attempting the step.
  if (!LimitNextStep(http, request.get(), deadline)) return TimedOut();
  if (!http.send_request(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return platform::WinError("http get: send request to " + host_port, GetLastError());
  }
  if (!LimitNextStep(http, request.get(), deadline)) return TimedOut();
  if (!http.receive_response(request.get(), nullptr)) {
    return platform::WinError("http get: receive response from " + host_port, GetLastError());
  }
  std::string body;
  char buffer[8192];
  for (;;) {
    if (!LimitNextStep(http, request.get(), deadline)) return TimedOut();
    DWORD read = 0;
    if (!http.read_data(request.get(), buffer, sizeof buffer, &read)) {
      return platform::WinError("http get: read body from " + host_port, GetLastError());
    }
    // A zero-byte read marks the end of the body.
    if (read == 0) break;
    body.append(buffer, read);
    // Checked after appending, so a body of exactly 1 MiB passes, and one 8 KiB read past it is
    // refused.
    if (body.size() > (1u << 20)) return vexa::Error{"http get: reply larger than 1 MiB"};
  }
  return body;
}

}  // namespace vexa::helper

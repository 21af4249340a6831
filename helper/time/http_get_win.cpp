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
  decltype(WinHttpOpen)* Open = nullptr;
  decltype(WinHttpConnect)* Connect = nullptr;
  decltype(WinHttpOpenRequest)* OpenRequest = nullptr;
  decltype(WinHttpSetTimeouts)* SetTimeouts = nullptr;
  decltype(WinHttpSetOption)* SetOption = nullptr;
  decltype(WinHttpSendRequest)* SendRequest = nullptr;
  decltype(WinHttpReceiveResponse)* ReceiveResponse = nullptr;
  decltype(WinHttpReadData)* ReadData = nullptr;
  decltype(WinHttpCloseHandle)* CloseHandle = nullptr;
};

template <typename Fn>
vexa::Status bind(const platform::Module& module, const char* name, Fn*& out) {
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
  std::call_once(once, [] {
    auto loaded = platform::LoadSystemLibrary(L"winhttp.dll");
    if (!loaded) {
      failure = loaded.error();
      return;
    }
    module = new platform::Module(std::move(*loaded));
    for (vexa::Status status :
         {bind(*module, "WinHttpOpen", api.Open), bind(*module, "WinHttpConnect", api.Connect),
          bind(*module, "WinHttpOpenRequest", api.OpenRequest), bind(*module, "WinHttpSetTimeouts", api.SetTimeouts),
          bind(*module, "WinHttpSetOption", api.SetOption), bind(*module, "WinHttpSendRequest", api.SendRequest),
          bind(*module, "WinHttpReceiveResponse", api.ReceiveResponse), bind(*module, "WinHttpReadData", api.ReadData),
          bind(*module, "WinHttpCloseHandle", api.CloseHandle)}) {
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
vexa::win::UniqueInternetHandle own(const WinHttpApi& api, HINTERNET handle) {
  return vexa::win::UniqueInternetHandle(handle, {api.CloseHandle});
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 1 while time remains, 0 when none.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

vexa::Error timedOut() { return vexa::Error{"http get: time-out", ERROR_WINHTTP_TIMEOUT}; }

// Bounds the next blocking step by what is left of the whole exchange.
bool limitNextStep(const WinHttpApi& http, HINTERNET request, Clock::time_point deadline) {
  int left = remainingMs(deadline);
  if (left == 0) return false;
  http.SetTimeouts(request, left, left, left, left);
  // Waiting for the response head has a limit of its own (infinite unless set).
  DWORD responseLimit = static_cast<DWORD>(left);
  http.SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit, sizeof responseLimit);
  return true;
}

}  // namespace

vexa::Result<std::string> httpGet(const std::string& hostPort, const std::string& path,
                                  std::chrono::milliseconds timeout, HttpScheme scheme) {
  const auto deadline = Clock::now() + timeout;
  const bool secure = scheme == HttpScheme::kHttps;
  std::string host = hostPort;
  INTERNET_PORT port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (auto colon = hostPort.rfind(':'); colon != std::string::npos && hostPort.find(':') == colon) {
    host = hostPort.substr(0, colon);
    int value = std::atoi(hostPort.c_str() + colon + 1);
    if (value <= 0 || value > 65535) return vexa::Error{"http get: bad port in " + hostPort};
    port = static_cast<INTERNET_PORT>(value);
  }
  auto whost = vexa::Utf8ToWide(host);
  auto wpath = vexa::Utf8ToWide(path);
  if (!whost || !wpath) return vexa::Error{"http get: host or path is not valid text"};
  auto api = winHttp();
  if (!api) return api.error().Wrap("http get");
  const WinHttpApi& http = **api;

  auto session = own(http, http.Open(L"vexahelper/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return platform::WinError("http get: open session", GetLastError());
  const int total = static_cast<int>(timeout.count());
  http.SetTimeouts(session.get(), total, total, total, total);
  auto connection = own(http, http.Connect(session.get(), whost->c_str(), port, 0));
  if (!connection) return platform::WinError("http get: connect " + hostPort, GetLastError());
  // WINHTTP_FLAG_SECURE: TLS, with the certificate checked (no SECURITY_FLAG_IGNORE_*).
  auto request = own(http, http.OpenRequest(connection.get(), L"GET", wpath->c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return platform::WinError("http get: open request", GetLastError());

  if (!limitNextStep(http, request.get(), deadline)) return timedOut();
  if (!http.SendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return platform::WinError("http get: send request to " + hostPort, GetLastError());
  }
  if (!limitNextStep(http, request.get(), deadline)) return timedOut();
  if (!http.ReceiveResponse(request.get(), nullptr)) {
    return platform::WinError("http get: receive response from " + hostPort, GetLastError());
  }
  std::string body;
  char buffer[8192];
  for (;;) {
    if (!limitNextStep(http, request.get(), deadline)) return timedOut();
    DWORD read = 0;
    if (!http.ReadData(request.get(), buffer, sizeof buffer, &read)) {
      return platform::WinError("http get: read body from " + hostPort, GetLastError());
    }
    if (read == 0) break;
    body.append(buffer, read);
    if (body.size() > (1u << 20)) return vexa::Error{"http get: reply larger than 1 MiB"};
  }
  return body;
}

}  // namespace vexa::helper

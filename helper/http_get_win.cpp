/*
 * Performs one HTTP GET over WinHTTP and returns the body, with a single deadline for the whole
 * exchange. httpGet parses an optional port and converts host and path to UTF-16. It then opens
 * the session, connection and request in that order, and InternetHandle closes them in reverse
 * order on any return. Before sending, before awaiting the response head and before each body
 * read, limitNextStep cuts the request's time-outs to what is left of the deadline, or reports a
 * time-out when nothing is left. Bodies over 1 MiB are rejected.
 */
#include "helper/http_get_win.h"

#include <windows.h>
#include <winhttp.h>

#include "common/utf.h"
#include "helper/platform/win_error.h"

namespace helper {
namespace {

// Owns one WinHTTP handle and closes it on destruction; copying is deleted so no handle is closed
// twice. A null handle means the open call failed.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h_) WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 1 while time remains, 0 when none.
int remainingMs(Clock::time_point deadline) {
  // duration_cast truncates, so 250.7 ms left gives 250. A deadline already passed gives a
  // negative count, which is returned as 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Carries WinHTTP's own time-out code, so a deadline reached here carries the same code as a
// time-out raised inside WinHTTP.
vexa::Error timedOut() { return vexa::Error{"http get: time-out", ERROR_WINHTTP_TIMEOUT}; }

// Bounds the next blocking step by what is left of the whole exchange.
bool limitNextStep(HINTERNET request, Clock::time_point deadline) {
  int left = remainingMs(deadline);
  if (left == 0) return false;
  // Sets the resolve, connect, send and receive time-outs all to the remaining time.
  WinHttpSetTimeouts(request, left, left, left, left);
  // Waiting for the response head has a limit of its own (infinite unless set).
  DWORD responseLimit = static_cast<DWORD>(left);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit, sizeof responseLimit);
  return true;
}

}  // namespace

vexa::Result<std::string> httpGet(const std::string& hostPort, const std::string& path,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string host = hostPort;
  INTERNET_PORT port = INTERNET_DEFAULT_HTTP_PORT;
  // A port is parsed only when the text has exactly one colon. "host:8080" gives host "host" and
  // port 8080. Text with several colons, such as "::1", is passed whole as the host with port 80.
  if (auto colon = hostPort.rfind(':'); colon != std::string::npos && hostPort.find(':') == colon) {
    host = hostPort.substr(0, colon);
    // atoi stops at the first non-digit, so "h:80x" reads 80. An empty or non-numeric port gives
    // 0, which the next line rejects.
    int value = std::atoi(hostPort.c_str() + colon + 1);
    if (value <= 0 || value > 65535) return vexa::Error{"http get: bad port in " + hostPort};
    port = static_cast<INTERNET_PORT>(value);
  }
  auto whost = vexa::Utf8ToWide(host);
  auto wpath = vexa::Utf8ToWide(path);
  if (!whost || !wpath) return vexa::Error{"http get: host or path is not valid text"};

  // No proxy is used: the request goes straight to the host.
  InternetHandle session(WinHttpOpen(L"vexahelper/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return platform::WinError("http get: open session", GetLastError());
  // These session time-outs use the whole budget in milliseconds and cover the steps before the
  // first limitNextStep call.
  const int total = static_cast<int>(timeout.count());
  WinHttpSetTimeouts(session.get(), total, total, total, total);
  InternetHandle connection(WinHttpConnect(session.get(), whost->c_str(), port, 0));
  if (!connection) return platform::WinError("http get: connect " + hostPort, GetLastError());
  InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", wpath->c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  if (!request) return platform::WinError("http get: open request", GetLastError());

  // Checked before each blocking step, so a slow step leaves less time for the next. With a 5000
  // ms budget and a send taking 4800 ms, only 200 ms remain to wait for the response head.
  if (!limitNextStep(request.get(), deadline)) return timedOut();
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return platform::WinError("http get: send request to " + hostPort, GetLastError());
  }
  if (!limitNextStep(request.get(), deadline)) return timedOut();
  if (!WinHttpReceiveResponse(request.get(), nullptr)) {
    return platform::WinError("http get: receive response from " + hostPort, GetLastError());
  }
  std::string body;
  char buffer[8192];
  for (;;) {
    if (!limitNextStep(request.get(), deadline)) return timedOut();
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer, sizeof buffer, &read)) {
      return platform::WinError("http get: read body from " + hostPort, GetLastError());
    }
    // Zero bytes read marks the end of the body.
    if (read == 0) break;
    body.append(buffer, read);
    // The size is checked after appending, so up to one 8192-byte buffer beyond 1,048,576 bytes is
    // read before the limit trips.
    if (body.size() > (1u << 20)) return vexa::Error{"http get: reply larger than 1 MiB"};
  }
  return body;
}

}  // namespace helper

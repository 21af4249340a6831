// The clock synchronisation's Windows bindings against a local HTTP server on 127.0.0.1:
// the whole chain from the reply to the time handed to the clock setter, the status
// code being ignored, the overall time-out, and the local-time conversion. The real
// SetLocalTime is never called here.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/http_get_win.h"
#include "helper/time_sync.h"
#include "helper/time_sync_win.h"

namespace {

// A one-thread HTTP server on an ephemeral loopback port. Each connection reads the
// request head and answers with `reply`, or holds the connection open without answering
// until the server ends (`stall`).
class LocalHttpServer {
 public:
  explicit LocalHttpServer(std::string reply, bool stall = false) : reply_(std::move(reply)), stall_(stall) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptable_ = WSACreateEvent();
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WSAEventSelect(listener_, acceptable_, FD_ACCEPT);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalHttpServer() {
    SetEvent(stop_);
    thread_.join();
    for (SOCKET s : held_) closesocket(s);
    closesocket(listener_);
    WSACloseEvent(acceptable_);
    CloseHandle(stop_);
    WSACleanup();
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::string lastRequest() const {
    std::lock_guard lock(mu_);
    return lastRequest_;
  }

 private:
  void serve() {
    HANDLE events[] = {stop_, acceptable_};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      WSAResetEvent(acceptable_);
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) continue;
      // Accepted sockets inherit the event selection: make this one blocking again.
      WSAEventSelect(client, nullptr, 0);
      u_long blocking = 0;
      ioctlsocket(client, FIONBIO, &blocking);
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, n);
      }
      {
        std::lock_guard lock(mu_);
        lastRequest_ = head;
      }
      ++requests_;
      if (stall_) {
        held_.push_back(client);
        continue;
      }
      send(client, reply_.data(), static_cast<int>(reply_.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  std::string reply_;
  bool stall_;
  SOCKET listener_ = INVALID_SOCKET;
  WSAEVENT acceptable_ = nullptr;
  HANDLE stop_ = nullptr;
  int port_ = 0;
  std::thread thread_;
  std::vector<SOCKET> held_;  // owned by the server thread until it ends
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;  // guards lastRequest_
  std::string lastRequest_;
};

std::string httpReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Converts local calendar fields back to seconds since 1970 through the system.
int64_t unixSecondsOfLocal(const helper::LocalTime& t) {
  SYSTEMTIME local{static_cast<WORD>(t.year), static_cast<WORD>(t.month), 0, static_cast<WORD>(t.day),
                   static_cast<WORD>(t.hour), static_cast<WORD>(t.minute), static_cast<WORD>(t.second), 0};
  SYSTEMTIME utc{};
  EXPECT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&utc, &ft));
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - 116444736000000000LL) / 10000000LL;
}

TEST(TimeSyncWin, ErrorStatusWithAValidBodySetsTheClock) {
  LocalHttpServer server(httpReply("500 Internal Server Error", R"({"data":{"t":"1700000000999"}})"));
  helper::TimeSyncEffects effects = helper::systemTimeSyncEffects(server.hostPort());
  std::vector<helper::LocalTime> set;
  std::string printed;
  effects.setLocalTime = [&](const helper::LocalTime& t) { set.push_back(t); };
  effects.sleep = [](std::chrono::seconds) { ADD_FAILURE() << "no pause before the first attempt"; };
  effects.print = [&](std::string_view text) { printed.append(text); };
  effects.silent = [] { return false; };

  EXPECT_TRUE(helper::runTimeSync(effects));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(unixSecondsOfLocal(set[0]), 1700000000);
  EXPECT_EQ(set[0].millisecond, 0);
  EXPECT_EQ(server.lastRequest().rfind("GET /gw/mtop.common.getTimestamp/ HTTP/1.1\r\n", 0), 0u)
      << server.lastRequest();
  EXPECT_EQ(printed.rfind("同步时间成功 [第1次尝试]: ", 0), 0u) << printed;
}

TEST(TimeSyncWin, UnreadableRepliesUseAllFiveAttempts) {
  LocalHttpServer server(httpReply("200 OK", R"({"data":{"t":1700000000999}})"));
  helper::TimeSyncEffects effects = helper::systemTimeSyncEffects(server.hostPort());
  std::vector<int> pauses;
  std::string printed;
  effects.setLocalTime = [](const helper::LocalTime&) { ADD_FAILURE() << "clock set from a numeric t"; };
  effects.sleep = [&](std::chrono::seconds s) { pauses.push_back(static_cast<int>(s.count())); };
  effects.print = [&](std::string_view text) { printed.append(text); };
  effects.silent = [] { return false; };

  EXPECT_FALSE(helper::runTimeSync(effects));
  EXPECT_EQ(server.requests(), 5);
  EXPECT_EQ(pauses, std::vector<int>({2, 4, 6, 8}));
  EXPECT_EQ(printed, "同步网络时间失败: 达到最大重试次数\n");
}

TEST(HttpGetWin, TheWholeExchangeIsBoundedByTheTimeOut) {
  LocalHttpServer server("", /*stall=*/true);
  auto started = std::chrono::steady_clock::now();
  auto body = helper::httpGet(server.hostPort(), "/", std::chrono::milliseconds(300));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(body.ok());
  EXPECT_LT(elapsed, std::chrono::seconds(3)) << "the request outlived its time-out";
}

TEST(HttpGetWin, RefusedConnectionIsAnError) {
  int freePort;
  {
    LocalHttpServer probe("");
    freePort = probe.port();
  }
  auto body = helper::httpGet("127.0.0.1:" + std::to_string(freePort), "/", std::chrono::seconds(2));
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.error().message.find("http get"), std::string::npos) << body.error().message;
}

TEST(LocalTimeWin, ConvertsBeforeAndAfter1970) {
  for (int64_t seconds : {int64_t{1700000000}, int64_t{0}, int64_t{-1}, int64_t{-86400 * 365}}) {
    helper::LocalTime local = helper::localTimeOf(seconds);
    EXPECT_EQ(unixSecondsOfLocal(local), seconds) << seconds;
  }
}

}  // namespace

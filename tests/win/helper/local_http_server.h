#pragma once
// A one-thread HTTP server on 127.0.0.1 for the clock synchronisation's tests: an
// ephemeral port, or a fixed one (the endpoint a build might ask). It answers every
// request with one canned reply, or holds the connection without answering (`stall`).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::helper::testing {

class LocalHttpServer {
 public:
  // `port` 0 takes a free port; a fixed port that is taken leaves listening() false.
  explicit LocalHttpServer(std::string reply, bool stall = false, int port = 0)
      : reply_(std::move(reply)), stall_(stall) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    // Exclusive, so that the port really is ours and not shared with another listener.
    BOOL exclusive = TRUE;
    setsockopt(listener_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listener_, 8) == 0;
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptable_ = WSACreateEvent();
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WSAEventSelect(listener_, acceptable_, FD_ACCEPT);
    thread_ = std::thread([this] { Serve(); });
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
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  bool Listening() const { return listening_; }
  int Requests() const { return requests_.load(); }
  std::string LastRequest() const {
    std::lock_guard lock(mu_);
    return last_request_;
  }

 private:
  void Serve() {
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
        last_request_ = head;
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
  bool listening_ = false;
  std::thread thread_;
  std::vector<SOCKET> held_;  // owned by the server thread until it ends
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;  // guards last_request_
  std::string last_request_;
};

// An HTTP/1.1 reply with `status` ("200 OK") and a JSON body.
inline std::string HttpReply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace vexa::helper::testing

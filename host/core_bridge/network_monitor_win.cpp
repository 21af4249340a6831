/*
 * Binds NetworkChangeMonitor to Windows. The IP-interface change callback feeds the process-wide
 * monitor, whose hooks spawn detached threads, sleep with Sleep, detect the primary interface and
 * post NotifyCoreNetworkChange to the shared CoreWorker. Detection asks the socket layer which
 * local address it would use toward a remote IPv4 address. It then lists the IPv4 adapters with
 * GetAdaptersAddresses and lets PickPrimaryInterface choose among them. SubscribeNetworkChanges
 * does nothing while the OnNetworkChange export is absent.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "host/core_bridge/core_calls.h"
#include "host/core_bridge/core_exports.h"
#include "host/core_bridge/core_operations.h"
#include "host/core_bridge/core_worker_win.h"
#include "host/core_bridge/network_monitor_win.h"
#include "host/core_bridge/primary_interface.h"
#include "host/diagnostics/log_files.h"

namespace vexa::core_bridge {

namespace {

// Set before the subscription attempt, so concurrent callers subscribe at most once; reset to
// false when NotifyIpInterfaceChange fails.
std::atomic<bool> g_subscribed{false};
HANDLE g_notification = nullptr;  // kept for the life of the process

bool HasOnNetworkChange() { return TheCoreExports().OnNetworkChange != nullptr; }

void CALLBACK OnIpInterfaceChange(PVOID, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  // Runs on a system thread for every interface change. OnInterfaceChange only bumps a counter and
  // starts a thread, so this returns at once.
  TheNetworkMonitor().OnInterfaceChange();
}

bool StartWinsock() {
  // WSAStartup runs once per process inside a static initializer; its result is cached, so a
  // failure is not retried.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Owns a socket.
class UdpSocket {
 public:
  UdpSocket() : s_(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {}
  ~UdpSocket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

// The local IPv4 address (host byte order) the system picks for the outside.
std::optional<uint32_t> LocalAddressTowardsOutside() {
  UdpSocket s;
  if (s.get() == INVALID_SOCKET) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(1);
  // Connecting a UDP socket only picks a route and a local address; no datagram leaves the host.
  if (inet_pton(AF_INET, "10.255.255.255", &remote.sin_addr) != 1) return std::nullopt;
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;
  sockaddr_in local{};
  int len = sizeof local;
  if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  // Host byte order, to match the constants IsRoutableLocalAddress compares against.
  return ntohl(local.sin_addr.s_addr);
}

std::optional<std::vector<AdapterSummary>> ListIPv4Adapters() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 15360;
  std::vector<unsigned char> buffer(size);
  ULONG rc =
      GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  // On overflow the first call stores the size it needs in `size`, and one retry follows with that
  // size. Any other result, including a second overflow when adapters appeared in between, gives
  // nullopt.
  if (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != ERROR_SUCCESS) return std::nullopt;
  std::vector<AdapterSummary> adapters;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    AdapterSummary summary;
    summary.interface_index = a->IfIndex;
    summary.interface_type = a->IfType;
    if (a->FriendlyName) summary.friendly_name = std::wstring(a->FriendlyName);
    if (a->Description) summary.description = std::wstring(a->Description);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const SOCKADDR* sa = u->Address.lpSockaddr;
      // Only IPv4 addresses are kept; an adapter without any still appears, with an empty list.
      if (sa && sa->sa_family == AF_INET) {
        summary.ipv4_addresses.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
      }
    }
    adapters.push_back(std::move(summary));
  }
  return adapters;
}

bool SpawnDetached(std::function<void()> work) {
  try {
    // std::thread throws std::system_error when no thread can be created; this turns that into the
    // false the hook reports.
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // the change or the follow-up is dropped; the host goes on
  }
}

}  // namespace

NetworkChangeMonitor& TheNetworkMonitor() {
  // The function-local static builds the monitor exactly once, even when the first calls come from
  // several threads at once.
  static NetworkChangeMonitor* monitor = new NetworkChangeMonitor(NetworkMonitorHooks{
      SpawnDetached,
      [](std::chrono::milliseconds d) { Sleep(static_cast<DWORD>(d.count())); },
      CoreStarted,
      HasOnNetworkChange,
      [] { return DetectPrimaryInterface().value_or(0); },
      [] { SharedCoreWorker().Post(NotifyCoreNetworkChange); },
  });  // never destroyed: detached threads may still hold it at exit
  return *monitor;
}

void SubscribeNetworkChanges() {
  if (!HasOnNetworkChange()) return;
  bool expected = false;
  // Only the caller that flips false to true goes on; later or concurrent callers return at once.
  if (!g_subscribed.compare_exchange_strong(expected, true)) return;
  if (NotifyIpInterfaceChange(AF_UNSPEC, OnIpInterfaceChange, nullptr, FALSE, &g_notification) != NO_ERROR) {
    g_subscribed.store(false);
  }
}

std::optional<uint32_t> DetectPrimaryInterface() {
  if (!StartWinsock()) return std::nullopt;
  auto local = LocalAddressTowardsOutside();
  if (!local || !IsRoutableLocalAddress(*local)) return std::nullopt;
  auto adapters = ListIPv4Adapters();
  if (!adapters) return std::nullopt;
  return PickPrimaryInterface(*local, *adapters);
}

void NotifyCoreNetworkChange() {
  if (!HasOnNetworkChange() || !CoreStarted()) return;
  LogBootstrap("CoreRequest onNetworkChange invoking core");
  static const char kEmpty[] = "";
  // The core gets an empty string as the interface name.
  char* result = GuardedCoreCall("OnNetworkChange", TheCoreExports().OnNetworkChange, kEmpty);
  // A null result alone is not a fault. Only when CoreCallFaulted confirms one is the result
  // skipped; otherwise it goes to TakeCString.
  if (result == nullptr && CoreCallFaulted()) {
    LogBootstrap("CoreRequest onNetworkChange core SEH");
    return;
  }
  TakeCString(result);
  LogBootstrap("CoreRequest onNetworkChange done");
}

}  // namespace vexa::core_bridge

// Asio's Windows socket service calls AcceptEx and GetAcceptExSockaddrs as if imported
// from mswsock.dll. A static import of that library would make every program that links
// Asio load it through the normal DLL search, and mswsock.dll is not on Windows'
// known-DLL list (the service must import only libraries that are). Winsock hands out
// both functions as extension function pointers (WSAIoctl with
// SIO_GET_EXTENSION_FUNCTION_POINTER, the documented way to reach them), so these
// definitions take the place of the import and ws2_32.dll stays the only socket library.
#include <winsock2.h>
#include <mswsock.h>

namespace {

template <class Fn>
Fn ExtensionFunction(SOCKET socket, GUID id) {
  Fn fn = nullptr;
  DWORD bytes = 0;
  if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr, nullptr) !=
      0)
    return nullptr;
  return fn;
}

// GetAcceptExSockaddrs takes no socket: its pointer is looked up on a socket of our own.
LPFN_GETACCEPTEXSOCKADDRS LookUpGetAcceptExSockaddrs() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) s = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return nullptr;
  auto fn = ExtensionFunction<LPFN_GETACCEPTEXSOCKADDRS>(s, WSAID_GETACCEPTEXSOCKADDRS);
  ::closesocket(s);
  return fn;
}

}  // namespace

extern "C" {

BOOL WINAPI AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer, DWORD receiveDataLength,
                     DWORD localAddressLength, DWORD remoteAddressLength, LPDWORD bytesReceived,
                     LPOVERLAPPED overlapped) {
  static const LPFN_ACCEPTEX fn = ExtensionFunction<LPFN_ACCEPTEX>(listenSocket, WSAID_ACCEPTEX);
  if (!fn) {
    WSASetLastError(WSAEOPNOTSUPP);
    return FALSE;
  }
  return fn(listenSocket, acceptSocket, outputBuffer, receiveDataLength, localAddressLength, remoteAddressLength,
            bytesReceived, overlapped);
}

VOID WINAPI GetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength, DWORD localAddressLength,
                                 DWORD remoteAddressLength, sockaddr** localSockaddr, LPINT localSockaddrLength,
                                 sockaddr** remoteSockaddr, LPINT remoteSockaddrLength) {
  static const LPFN_GETACCEPTEXSOCKADDRS fn = LookUpGetAcceptExSockaddrs();
  if (!fn) {
    // Only reached after an AcceptEx that succeeded, which means Winsock had the
    // extension; report no addresses rather than guessing at the buffer's layout.
    *localSockaddr = *remoteSockaddr = nullptr;
    *localSockaddrLength = *remoteSockaddrLength = 0;
    return;
  }
  fn(outputBuffer, receiveDataLength, localAddressLength, remoteAddressLength, localSockaddr, localSockaddrLength,
     remoteSockaddr, remoteSockaddrLength);
}

}  // extern "C"

/*
 * Converts the stack's IpAddress and Endpoint values to and from the I/O library's address and
 * endpoint types. Each conversion picks IPv4 or IPv6 by the source's own family flag.
 */
#pragma once
// Conversions between the stack's addresses and the I/O library's.
#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>

#include "engine/header/ip_address.h"

namespace vexa::engine {

inline asio::ip::address ToAsio(const IpAddress& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  // For IPv4, only the first four bytes of `bytes` are copied, and the rest is ignored.
  std::copy(a.bytes.begin(), a.bytes.begin() + 4, b.begin());
  return asio::ip::address_v4(b);
}

inline IpAddress FromAsio(const asio::ip::address& a) {
  if (a.is_v6()) return IpAddress::V6(a.to_v6().to_bytes().data());
  return IpAddress::V4(a.to_v4().to_bytes().data());
}

// The same for endpoints: ToAsio<asio::ip::tcp>(e), FromAsio(socket.local_endpoint()).
template <class Protocol>
asio::ip::basic_endpoint<Protocol> ToAsio(const Endpoint& e) {
  // The port carries over unchanged. The caller's template argument picks TCP or UDP, because
  // Endpoint records no protocol.
  return {ToAsio(e.addr), e.port};
}

template <class Protocol>
Endpoint FromAsio(const asio::ip::basic_endpoint<Protocol>& e) {
  return {FromAsio(e.address()), e.port()};
}

}  // namespace vexa::engine

#pragma once
// The Windows binding of the DNS handling (dns_guard_win.cpp): the filtering platform's
// port-53 block in a dynamic session and the tunnel adapter's DNS servers.
#include <functional>
#include <memory>

#include "helper/tunnel/decisions/tunnel_dns.h"
#include "helper/tunnel/iphelper/wfp_api_win.h"

namespace vexa::helper::tunnel {

// With the system's functions (bound by name at first use).
std::unique_ptr<DnsGuard> MakeWindowsDnsGuard();
// With another table of functions: the tests' fake.
std::unique_ptr<DnsGuard> MakeWindowsDnsGuard(std::function<vexa::Result<const wfp::Api*>()> api);

}  // namespace vexa::helper::tunnel

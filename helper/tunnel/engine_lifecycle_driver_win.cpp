// The lifecycle's driver seam on Windows: Wintun, created exactly as the engine creates
// its adapter (same tunnel type, no fixed GUID).
#include <windows.h>

#include "common/utf.h"
#include "engine/wintun_api_win.h"
#include "helper/tunnel/engine_lifecycle_system.h"
#include "helper/tunnel/net_interfaces.h"

namespace helper::tunnel {
namespace {

class WintunAdapter final : public TunAdapter {
 public:
  WintunAdapter(const vexatun::wintun::Api& api, vexatun::wintun::AdapterHandle a) : api_(api), adapter_(a) {}
  ~WintunAdapter() override { api_.CloseAdapter(adapter_); }
  vexa::Status StartAndEndSession(uint32_t ring) override {
    auto session = api_.StartSession(adapter_, ring);
    if (!session) {
      DWORD e = GetLastError();
      return vexa::Error{vexatun::wintun::ErrorText(e), e};
    }
    api_.EndSession(session);
    return {};
  }

 private:
  const vexatun::wintun::Api& api_;
  vexatun::wintun::AdapterHandle adapter_;
};

class WintunDriver final : public TunDriver {
 public:
  explicit WintunDriver(NetInterfaces& interfaces) : interfaces_(interfaces) {}
  vexa::Result<std::unique_ptr<TunAdapter>> CreateAdapter(const std::string& name) override {
    auto api = vexatun::wintun::Load();
    if (!api) return api.error();
    auto wide = vexa::Utf8ToWide(name);
    if (!wide) return vexa::Error{"invalid adapter name"};
    auto adapter = (*api)->CreateAdapter(wide->c_str(), vexatun::wintun::kTunnelType, nullptr);
    if (!adapter) {
      DWORD e = GetLastError();
      return vexa::Error{vexatun::wintun::ErrorText(e), e};
    }
    return std::unique_ptr<TunAdapter>(new WintunAdapter(**api, adapter));
  }
  std::optional<uint64_t> AdapterLuid(const std::string& name) override {
    return interfaces_.TunnelAdapterLuid(name);
  }

 private:
  NetInterfaces& interfaces_;
};

}  // namespace

std::unique_ptr<TunDriver> MakeSystemTunDriver(NetInterfaces& interfaces) {
  return std::make_unique<WintunDriver>(interfaces);
}

}  // namespace helper::tunnel

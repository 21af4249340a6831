// The lifecycle's driver seam on Windows: Wintun, created exactly as the engine creates
// its adapter (same tunnel type, no fixed GUID).
#include <windows.h>

#include "common/utf.h"
#include "engine/wintun_api_win.h"
#include "helper/tunnel/engine_lifecycle_system.h"

namespace helper::tunnel {
namespace {

// The bare system message: the lifecycle names the step ("create adapter: ...").
vexa::Error SystemError(DWORD code) { return vexa::Error{vexa::SystemMessage(code), code}; }

class WintunAdapter final : public TunAdapter {
 public:
  WintunAdapter(const vexatun::wintun::Api& api, vexatun::wintun::AdapterHandle a) : api_(api), adapter_(a) {}
  ~WintunAdapter() override { api_.CloseAdapter(adapter_); }
  vexa::Status StartAndEndSession(uint32_t ring) override {
    auto session = api_.StartSession(adapter_, ring);
    if (!session) return SystemError(GetLastError());
    api_.EndSession(session);
    return {};
  }

 private:
  const vexatun::wintun::Api& api_;
  vexatun::wintun::AdapterHandle adapter_;
};

class WintunDriver final : public ListedAdapterDriver {
 public:
  using ListedAdapterDriver::ListedAdapterDriver;
  vexa::Result<std::unique_ptr<TunAdapter>> CreateAdapter(const std::string& name) override {
    auto api = vexatun::wintun::Load();
    if (!api) return api.error();
    auto wide = vexa::Utf8ToWide(name);
    if (!wide) return vexa::Error{"invalid adapter name"};
    auto adapter = (*api)->CreateAdapter(wide->c_str(), vexatun::wintun::kTunnelType, nullptr);
    if (!adapter) return SystemError(GetLastError());
    return std::unique_ptr<TunAdapter>(new WintunAdapter(**api, adapter));
  }
};

}  // namespace

std::unique_ptr<TunDriver> MakeSystemTunDriver(NetInterfaces& interfaces) {
  return std::make_unique<WintunDriver>(interfaces);
}

}  // namespace helper::tunnel

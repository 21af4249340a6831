// The lifecycle's driver seam on Windows: Wintun, created exactly as the engine creates
// its adapter (same tunnel type, no fixed GUID).
#include <windows.h>

#include <utility>

#include "common/utf.h"
#include "common/win/wintun.h"
#include "common/win_error.h"
#include "helper/tunnel/lifecycle/system_tunnel.h"

namespace vexa::helper::tunnel {
namespace {

// The bare system message: the lifecycle names the step ("create adapter: ...").
vexa::Error SystemError(DWORD code) { return vexa::Error{vexa::SystemMessage(code), code}; }

namespace wintun = vexa::wintun;

class WintunAdapter final : public TunAdapter {
 public:
  WintunAdapter(const wintun::Api& api, wintun::UniqueAdapter adapter) : api_(api), adapter_(std::move(adapter)) {}
  vexa::Status StartAndEndSession(uint32_t ring) override {
    const wintun::UniqueSession session = wintun::OwnSession(api_, api_.StartSession(adapter_.get(), ring));
    if (!session) return SystemError(GetLastError());
    return {};
  }
  std::optional<uint64_t> Luid() override {
    ULONG64 luid = 0;
    api_.GetAdapterLUID(adapter_.get(), &luid);
    if (luid == 0) return std::nullopt;
    return luid;
  }

 private:
  const wintun::Api& api_;
  wintun::UniqueAdapter adapter_;  // closing it removes the adapter again
};

class WintunDriver final : public ListedAdapterDriver {
 public:
  using ListedAdapterDriver::ListedAdapterDriver;
  vexa::Result<std::unique_ptr<TunAdapter>> CreateAdapter(const std::string& name) override {
    auto api = wintun::Load();
    if (!api) return api.error();
    auto wide = vexa::Utf8ToWide(name);
    if (!wide) return vexa::Error{"invalid adapter name"};
    wintun::UniqueAdapter adapter =
        wintun::OwnAdapter(**api, (*api)->CreateAdapter(wide->c_str(), wintun::kTunnelType, nullptr));
    if (!adapter) return SystemError(GetLastError());
    return std::unique_ptr<TunAdapter>(new WintunAdapter(**api, std::move(adapter)));
  }
};

}  // namespace

std::unique_ptr<TunDriver> MakeSystemTunDriver(NetInterfaces& interfaces) {
  return std::make_unique<WintunDriver>(interfaces);
}

}  // namespace vexa::helper::tunnel

// The DNS handling's OS effects on Windows: the tunnel adapter's DNS servers
// (SetInterfaceDnsSettings, or, before Windows 10 2004, the interface's NameServer values
// in the registry, after which the DNS client is told its parameters changed: it reads
// the registry only when asked to) and the block of name lookups, a set of filters in a
// dynamic session of the filtering platform. The session belongs to the engine handle
// this object keeps open: closing it removes every filter, and so does the end of the
// process, whatever ends it. The adapter's DNS servers go with the adapter, which the
// engine removes.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "common/utf.h"
#include "common/win_error.h"
#include "helper/platform/system_library.h"
#include "helper/tunnel/decisions/wfp_dns_filters.h"
#include "helper/tunnel/iphelper/dns_guard_win.h"
#include "helper/tunnel/iphelper/iphlp_api_win.h"
#include "helper/tunnel/iphelper/iphlp_rows.h"

namespace vexa::helper::tunnel {
namespace {

// Our sublayer: {5a1e7c64-3f0b-4d8e-9c51-7b2f1d0a9e43}.
const GUID kDnsSublayer = {0x5a1e7c64, 0x3f0b, 0x4d8e, {0x9c, 0x51, 0x7b, 0x2f, 0x1d, 0x0a, 0x9e, 0x43}};

// Invalid UTF-8 yields an empty wide string. The element-wise copy relies on wchar_t being 16 bits
// wide, as it is on Windows.
std::wstring Wide(const std::string& text) {
  auto u16 = vexa::Utf8ToUtf16(text).value_or(std::u16string());
  return std::wstring(u16.begin(), u16.end());
}

// Maps the decision layer's field to the filtering platform's condition key. The return after the
// switch is reached only by a value outside the enum.
const GUID& FieldKey(WfpField field) {
  switch (field) {
    case WfpField::kIpRemotePort:
      return wfp::kConditionIpRemotePort;
    case WfpField::kIpLocalInterface:
      return wfp::kConditionIpLocalInterface;
    case WfpField::kAleAppId:
      return wfp::kConditionAleAppId;
    case WfpField::kFlags:
      return wfp::kConditionFlags;
    case WfpField::kIpProtocol:
      return wfp::kConditionIpProtocol;
  }
  return wfp::kConditionIpRemotePort;
}

class WindowsDnsGuard final : public DnsGuard {
 public:
  // `api` is called again by each operation that needs the table, so a failure to bind the
  // functions surfaces as that operation's error rather than at construction.
  explicit WindowsDnsGuard(std::function<vexa::Result<const wfp::Api*>()> api) : api_(std::move(api)) {}
  // Destruction clears any servers that were set and closes the session; the resulting status is
  // discarded.
  ~WindowsDnsGuard() override { (void)Remove(); }
  WindowsDnsGuard(const WindowsDnsGuard&) = delete;
  WindowsDnsGuard& operator=(const WindowsDnsGuard&) = delete;

  vexa::Status SetServers(const DnsGuardPlan& plan) override {
    auto api = api_();
    if (!api) return api.error().Wrap("dns servers");
    // The table is kept so that Remove can use it without calling `api` again.
    api_used_ = *api;
    luid_ = plan.luid;  // whatever part gets set is cleared again by Remove
    // SplitAdapterDnsServers divides the plan's servers into the IPv4 and IPv6 lists set below.
    if (vexa::Status s = SetServers(**api, plan.luid, SplitAdapterDnsServers(plan.servers)); !s)
      return s.error().Wrap("set DNS servers of " + plan.adapter_name);
    // This is reached only after both families were set; a failure on IPv6 leaves it false even
    // though IPv4 was already changed.
    servers_set_ = true;
    return {};
  }

  vexa::Status Block(const DnsGuardPlan& plan) override {
    auto api = api_();
    if (!api) return api.error().Wrap("dns filters");
    const wfp::Api& fn = **api;
    if (!fn.FwpmEngineOpen0) return vexa::Error{"dns filters: the filtering platform's functions are unavailable"};
    // A repeated Block closes the earlier session, which drops its filters, before the new set is
    // added. No block is in place between the close and the commit of the new set.
    if (engine_) CloseSession();
    HANDLE engine = nullptr;
    // On failure the helper has already closed its handle and set `engine` to null, so engine_
    // stays null and Blocked reports false.
    if (vexa::Status s = Block(fn, plan.luid, engine); !s) return s;
    engine_ = engine;
    api_used_ = &fn;
    return {};
  }

  vexa::Status Remove() override {
    vexa::Status result;
    // Clearing needs both the recorded adapter and the table. Empty lists clear both families.
    if (luid_ && api_used_) {
      result = SetServers(*api_used_, *luid_, {});
      if (!result) result = result.error().Wrap("clear DNS servers");
      luid_.reset();
      servers_set_ = false;
    }
    if (engine_) {
      // The session is dynamic: closing its engine handle deletes its filters.
      DWORD rc = CloseSession();
      // A failure to clear the servers is reported first; a close failure is reported only when
      // clearing succeeded.
      if (rc != ERROR_SUCCESS && result) result = vexa::WinError("FwpmEngineClose0", rc);
    }
    return result;
  }

  bool ServersSet() const override { return servers_set_; }
  bool Blocked() const override { return engine_ != nullptr; }

  vexa::Status FlushResolverCache() override {
    auto api = api_();
    if (!api) return api.error().Wrap("flush resolver cache");
    if (!(*api)->DnsFlushResolverCache)
      return vexa::Error{"flush resolver cache: DnsFlushResolverCache is unavailable"};
    if (!(*api)->DnsFlushResolverCache()) return vexa::WinError("DnsFlushResolverCache", GetLastError());
    return {};
  }

  std::vector<std::string> PhysicalResolvers(uint32_t index) override {
    std::vector<std::string> out;
    auto list = iphlp::GetAdaptersAddresses();
    if (!list) return out;
    for (auto* a = list->First(); a != nullptr; a = a->Next) {
      // An adapter matches on either its IPv4 or its IPv6 interface index. The break after the
      // inner loop means only the first matching adapter is read.
      if (a->IfIndex != index && a->Ipv6IfIndex != index) continue;
      for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
        // Entries whose socket address cannot be parsed are skipped.
        auto ip = RawSockaddrAddress(d->Address.lpSockaddr, d->Address.iSockaddrLength);
        if (!ip) continue;
        std::string text = ip->ToString();
        // A link-local resolver is reached on the physical interface (the engine binds
        // its socket there); brackets keep the text a resolver address with a port.
        if (ip->v6) text = "[" + text + "]:53";
        out.push_back(text);
      }
      break;
    }
    return out;
  }

 private:
  vexa::Status Block(const wfp::Api& fn, uint64_t luid, HANDLE& engine) {
    // The session and the sublayer point into this buffer, so it must stay alive across the calls
    // below, which it does until Block returns.
    std::wstring name = L"vexaapp tunnel DNS";
    wfp::FwpmSession0 session{};
    session.displayData.name = name.data();
    session.flags = kWfpSessionFlagDynamic;
    if (DWORD rc = fn.FwpmEngineOpen0(nullptr, wfp::kRpcAuthnWinNt, nullptr, &session, &engine); rc != ERROR_SUCCESS)
      return vexa::WinError("FwpmEngineOpen0", rc);
    // Used once the transaction has begun: it aborts the transaction before closing the handle, so
    // none of the sublayer or filters added so far remain.
    auto fail = [&](const char* call, DWORD rc) -> vexa::Status {
      fn.FwpmTransactionAbort0(engine);
      fn.FwpmEngineClose0(engine);
      engine = nullptr;
      return vexa::WinError(call, rc);
    };
    if (DWORD rc = fn.FwpmTransactionBegin0(engine, 0); rc != ERROR_SUCCESS) {
      fn.FwpmEngineClose0(engine);
      engine = nullptr;
      return vexa::WinError("FwpmTransactionBegin0", rc);
    }
    wfp::FwpmSublayer0 sublayer{};
    sublayer.subLayerKey = kDnsSublayer;
    sublayer.displayData.name = name.data();
    // 0xFFFF is the largest 16-bit weight, which orders this sublayer ahead of sublayers with
    // lower weights.
    sublayer.weight = 0xFFFF;
    if (DWORD rc = fn.FwpmSubLayerAdd0(engine, &sublayer, nullptr); rc != ERROR_SUCCESS)
      return fail("FwpmSubLayerAdd0", rc);

    // The service's own program: the engine runs in it.
    auto self = platform::ModulePath(nullptr);
    if (!self) return fail("GetModuleFileNameW", self.error().code);
    wfp::FwpByteBlob* app_id = nullptr;
    if (DWORD rc = fn.FwpmGetAppIdFromFileName0(self->c_str(), &app_id); rc != ERROR_SUCCESS)
      return fail("FwpmGetAppIdFromFileName0", rc);
    // Frees the app ID blob on every path out of Block from here on, including after a successful
    // commit.
    struct FreeAppId {
      const wfp::Api& fn;
      wfp::FwpByteBlob*& blob;
      ~FreeAppId() { fn.FwpmFreeMemory0(reinterpret_cast<void**>(&blob)); }
    } free_app_id{fn, app_id};

    // The interface condition takes a pointer to a 64-bit value. This local stays alive through
    // every FwpmFilterAdd0 call in the loop.
    uint64_t tunnel_luid = luid;
    for (const WfpFilter& wanted : WfpDnsBlockFilters(luid)) {
      std::vector<wfp::FwpmFilterCondition0> conditions(wanted.conditions.size());
      for (size_t i = 0; i < wanted.conditions.size(); ++i) {
        const WfpCondition& c = wanted.conditions[i];
        wfp::FwpmFilterCondition0& out = conditions[i];
        out.fieldKey = FieldKey(c.field);
        // Only two match types are produced: kEqual maps to an equality match, and any other value
        // maps to all-flags-set.
        out.matchType = c.match == WfpMatch::kEqual ? wfp::kFwpMatchEqual : wfp::kFwpMatchFlagsAllSet;
        switch (c.field) {
          case WfpField::kIpRemotePort:
            out.conditionValue.type = wfp::kFwpUint16;
            // Each condition value is narrowed to its field's width; for example, port 53 is
            // stored as a 16-bit value.
            out.conditionValue.uint16 = uint16_t(c.value);
            break;
          case WfpField::kIpLocalInterface:
            out.conditionValue.type = wfp::kFwpUint64;
            // This value comes from the tunnel's LUID, not from c.value.
            out.conditionValue.uint64 = &tunnel_luid;
            break;
          case WfpField::kAleAppId:
            out.conditionValue.type = wfp::kFwpByteBlobType;
            // Every app-ID condition uses the service's own program, which was resolved once
            // above.
            out.conditionValue.byteBlob = app_id;
            break;
          case WfpField::kFlags:
            out.conditionValue.type = wfp::kFwpUint32;
            out.conditionValue.uint32 = uint32_t(c.value);
            break;
          case WfpField::kIpProtocol:
            out.conditionValue.type = wfp::kFwpUint8;
            out.conditionValue.uint8 = uint8_t(c.value);
            break;
        }
      }
      // The name is declared inside the loop, so each filter's name lives until its FwpmFilterAdd0
      // call returns.
      std::wstring filter_name = Wide(wanted.name);
      wfp::FwpmFilter0 filter{};
      filter.displayData.name = filter_name.data();
      filter.layerKey =
          wanted.layer == WfpLayer::kAleAuthConnectV4 ? wfp::kLayerAleAuthConnectV4 : wfp::kLayerAleAuthConnectV6;
      filter.subLayerKey = kDnsSublayer;
      filter.weight.type = wfp::kFwpUint8;
      filter.weight.uint8 = wanted.weight;
      filter.numFilterConditions = uint32_t(conditions.size());
      filter.filterCondition = conditions.data();
      // Filters are either permits or blocks. Among the filters of this sublayer, their weights
      // decide which one applies.
      filter.action.type = wanted.permit ? wfp::kFwpActionPermit : wfp::kFwpActionBlock;
      UINT64 id = 0;
      if (DWORD rc = fn.FwpmFilterAdd0(engine, &filter, nullptr, &id); rc != ERROR_SUCCESS)
        return fail("FwpmFilterAdd0", rc);
    }
    // Nothing added in the transaction takes effect until the commit. A failed commit aborts the
    // whole transaction and closes the session.
    if (DWORD rc = fn.FwpmTransactionCommit0(engine); rc != ERROR_SUCCESS) return fail("FwpmTransactionCommit0", rc);
    return {};
  }

  // Requires an open engine_ and a bound api_used_. The handle is reset whether or not the close
  // succeeds.
  DWORD CloseSession() {
    DWORD rc = api_used_->FwpmEngineClose0(engine_);
    engine_ = nullptr;
    return rc;
  }

  // Sets (or, with empty lists, clears) the adapter's IPv4 and IPv6 DNS servers.
  static vexa::Status SetServers(const wfp::Api& fn, uint64_t luid, const AdapterDnsServers& servers) {
    // Both branches need the GUID: SetInterfaceDnsSettings takes it, and the registry key is named
    // by it.
    GUID guid{};
    if (DWORD rc = fn.ConvertInterfaceLuidToGuid(&luid, &guid); rc != NO_ERROR)
      return vexa::WinError("ConvertInterfaceLuidToGuid", rc);
    for (bool v6 : {false, true}) {
      std::wstring list = Wide(v6 ? servers.ipv6 : servers.ipv4);
      // When SetInterfaceDnsSettings is available it is used for both families; otherwise each
      // family's list is written to the registry.
      if (fn.SetInterfaceDnsSettings) {
        wfp::DnsInterfaceSettings settings{};
        settings.Version = wfp::kDnsInterfaceSettingsVersion1;
        settings.Flags = wfp::kDnsSettingNameserver | (v6 ? wfp::kDnsSettingIpv6 : 0);
        settings.NameServer = list.data();
        if (DWORD rc = fn.SetInterfaceDnsSettings(guid, &settings); rc != NO_ERROR)
          return vexa::WinError("SetInterfaceDnsSettings", rc);
        continue;
      }
      if (vexa::Status s = SetRegistryNameServer(guid, v6, list); !s) return s;
    }
    // SetInterfaceDnsSettings tells the DNS client itself; registry values it reads only
    // when told its parameters changed.
    if (!fn.SetInterfaceDnsSettings && fn.NotifyDnsClient) {
      // When NotifyDnsClient is absent, the registry values are written but the DNS client is not
      // told of the change.
      if (DWORD rc = fn.NotifyDnsClient(); rc != NO_ERROR) return vexa::WinError("notify the DNS client", rc);
    }
    return {};
  }

  static vexa::Status SetRegistryNameServer(const GUID& guid, bool v6, const std::wstring& list) {
    wchar_t text[40];
    // Produces the braced GUID text that names the interface's key under Tcpip or Tcpip6.
    StringFromGUID2(guid, text, 40);
    const std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + (v6 ? L"Tcpip6" : L"Tcpip") +
                             L"\\Parameters\\Interfaces\\" + text;
    // The size is given in bytes and includes the terminating null. An empty list writes an empty
    // string, which clears the value.
    LSTATUS rc = RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", REG_SZ, list.c_str(),
                                 DWORD((list.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return vexa::WinError("set NameServer of the tunnel interface", DWORD(rc));
    return {};
  }

  std::function<vexa::Result<const wfp::Api*>()> api_;
  const wfp::Api* api_used_ = nullptr;
  // This handle is non-null exactly while Blocked reports true.
  HANDLE engine_ = nullptr;       // the dynamic session while the block stands
  std::optional<uint64_t> luid_;  // the adapter whose servers we set (or tried to)
  // Set only when both families were set, and reset by Remove.
  bool servers_set_ = false;
};

}  // namespace

std::unique_ptr<DnsGuard> MakeWindowsDnsGuard(std::function<vexa::Result<const wfp::Api*>()> api) {
  return std::make_unique<WindowsDnsGuard>(std::move(api));
}

std::unique_ptr<DnsGuard> MakeWindowsDnsGuard() { return MakeWindowsDnsGuard(wfp::SystemApi); }

}  // namespace vexa::helper::tunnel

// The TCP/IP stacks' interface keys of removed adapters, in the registry.
#include <windows.h>

#include "common/utf.h"
#include "helper/platform/win_error.h"
#include "helper/tunnel/iphelper/iphlp_api_win.h"
#include "helper/tunnel/iphelper/win_net.h"

namespace vexa::helper::tunnel {
namespace {

class WindowsAdapterKeyStore final : public AdapterKeyStore {
 public:
  // Returns "" if the LUID has no GUID, or if the GUID cannot be formatted or converted.
  // StringFromGUID2 writes the braced form, 38 characters plus the terminator, which fits the
  // 40-character buffer.
  std::string InterfaceGuid(uint64_t luid) override {
    auto guid = iphlp::ConvertInterfaceLuidToGuid(luid);
    if (!guid) return "";
    wchar_t text[40] = {};
    if (StringFromGUID2(*guid, text, 40) == 0) return "";
    return vexa::WideToUtf8(text).value_or("");
  }

  vexa::Status DeleteInterfaceKeys(const std::string& guid) override {
    // The text is checked before it becomes part of a key path under HKLM.
    if (!IsInterfaceGuidText(guid)) return vexa::Error{"not an interface GUID: \"" + guid + "\""};
    for (const std::string& key : {TcpipInterfaceKey(guid), Tcpip6InterfaceKey(guid)}) {
      auto wide = vexa::Utf8ToWide(key);
      if (!wide) return vexa::Error{"invalid key name"};
      // RegDeleteTreeW removes the key's subkeys and values, and RegDeleteKeyW then removes the
      // key itself. A key that is already absent counts as success, so a second call on the same
      // GUID succeeds.
      LSTATUS rc = RegDeleteTreeW(HKEY_LOCAL_MACHINE, wide->c_str());
      if (rc == ERROR_SUCCESS) rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, wide->c_str());
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return platform::WinError("delete HKLM\\" + key, static_cast<DWORD>(rc));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<AdapterKeyStore> MakeWindowsAdapterKeyStore() { return std::make_unique<WindowsAdapterKeyStore>(); }

}  // namespace vexa::helper::tunnel

// The Windows pieces of the service's supervisor.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/utf.h"
#include "helper/buildconfig/buildconfig.h"
#include "helper/logging/log.h"
#include "helper/platform/system_library.h"
#include "helper/supervision/network_isolation_win.h"
#include "helper/supervision/process_table_win.h"
#include "helper/supervision/proxy_registry_win.h"
#include "helper/supervision/supervisor_stack.h"

namespace vexa::helper::supervision {
namespace {

// The host that may own the core's port: vexaapp.exe beside the running service.
std::string TrustedHostPath() {
  auto folder = platform::ExecutableFolder();
  if (!folder) {
    Logf("[socks5] cannot locate the install folder (%s); no listener is trusted", folder.error().message.c_str());
    return {};
  }
  return vexa::WideToUtf8(*folder).value_or("") + "\\" + buildconfig::ProductSlug + ".exe";
}

std::string WindowsFolder() {
  wchar_t path[MAX_PATH];
  UINT n = GetSystemWindowsDirectoryW(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return vexa::WideToUtf8(std::wstring_view(path, n)).value_or("");
}

#ifdef VEXA_SUPERVISION_TEST_SEAMS
// Test builds only: Wine reports owning process 0 for every listener, so a test answers
// the ownership question through VEXA_TEST_PORT_OWNER ("product" or "none").
std::function<bool(const runtime_files::DataDirReading&)> TestOwnershipAnswer() {
  const char* value = std::getenv("VEXA_TEST_PORT_OWNER");
  if (value == nullptr) return {};
  const bool product = std::string(value) == "product";
  std::fprintf(stderr, "TEST BUILD: port ownership answered by VEXA_TEST_PORT_OWNER=%s\n", value);
  Logf("TEST BUILD: port ownership answered by VEXA_TEST_PORT_OWNER=%s", value);
  return [product](const runtime_files::DataDirReading& tick) {
    if (!product) return false;
    // Owned only while something listens on the tick's port, as with a real owner.
    WinProcessTable table;
    return table.getListeningPID(tick.port).has_value();
  };
}
#endif

}  // namespace

SupervisorPlatform MakeSupervisorPlatform() {
  SupervisorPlatform platform;
  platform.processes = std::make_unique<WinProcessTable>();
  platform.registry = std::make_unique<WinProxyRegistry>();
  platform.isolation = std::make_unique<WinNetworkIsolation>();
  platform.exemptions = std::make_unique<WinExemptionRecord>();
  platform.tunnel = MakeTunnelSession();
  platform.policy = OwnershipPolicy{buildconfig::ProductSlug, TrustedHostPath(), WindowsFolder()};
#ifdef VEXA_SUPERVISION_TEST_SEAMS
  platform.ownership_answer = TestOwnershipAnswer();
#endif
  return platform;
}

}  // namespace vexa::helper::supervision

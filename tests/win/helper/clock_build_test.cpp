// The shipped service has no clock synchronisation unless a release time host was
// configured: run as a daemon while a server answers on the loopback endpoint that
// development builds used to ask, it logs that synchronisation is not configured and
// sends no request at all.
#include "tests/win/helper/local_http_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "helper/time/time_sync.h"
#include "tests/win/helper/daemon_process.h"
#include "tests/win/helper/temp_folder.h"
#include "tests/win/helper/run_process.h"

namespace {

using namespace std::chrono_literals;
using vexa::helper::testing::DaemonProcess;
using vexa::helper::testing::httpReply;
using vexa::helper::testing::LocalHttpServer;
using vexa::helper::testing::TempFolder;

TEST(ShippedClock, NoTimeRequestWhileTheLoopbackEndpointListens) {
  LocalHttpServer server(httpReply("200 OK", R"({"data":{"t":"1700000000999"}})"), false, 18089);
  ASSERT_TRUE(server.listening()) << "127.0.0.1:18089 is taken by another program";
  TempFolder programData(L"vexa-clock-shipped");

  DaemonProcess daemon(vexa::helper::testing::windowsPath(VEXAHELPER_EXE), L"daemon",
                       {L"PROGRAMDATA=" + programData.path(), L"HELPER_LOG_LEVEL=info"});
  ASSERT_TRUE(daemon.started());
  EXPECT_TRUE(daemon.awaitOutput(vexa::helper::kClockSyncNotConfigured, 60s)) << daemon.output();
  EXPECT_EQ(server.requests(), 0) << server.lastRequest();
  EXPECT_EQ(daemon.output().find("同步"), std::string::npos) << daemon.output();
}

}  // namespace

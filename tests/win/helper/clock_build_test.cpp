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
using vexa::helper::testing::HttpReply;
using vexa::helper::testing::LocalHttpServer;
using vexa::helper::testing::TempFolder;

TEST(ShippedClock, NoTimeRequestWhileTheLoopbackEndpointListens) {
  LocalHttpServer server(HttpReply("200 OK", R"({"data":{"t":"1700000000999"}})"), false, 18089);
  ASSERT_TRUE(server.Listening()) << "127.0.0.1:18089 is taken by another program";
  TempFolder program_data(L"vexa-clock-shipped");

  DaemonProcess daemon(vexa::helper::testing::WindowsPath(VEXAHELPER_EXE), L"daemon",
                       {L"PROGRAMDATA=" + program_data.Path(), L"HELPER_LOG_LEVEL=info"});
  ASSERT_TRUE(daemon.Started());
  EXPECT_TRUE(daemon.AwaitOutput(vexa::helper::kClockSyncNotConfigured, 60s)) << daemon.Output();
  EXPECT_EQ(server.Requests(), 0) << server.LastRequest();
  EXPECT_EQ(daemon.Output().find("同步"), std::string::npos) << daemon.Output();
}

}  // namespace

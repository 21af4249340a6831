// The service's test build runs the whole clock synchronisation against a loopback
// endpoint and only logs the time it would set: the reply is fetched, checked and
// converted as in a release build, and the clock setter never runs.
#include "tests/win/helper/local_http_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "helper/time/time_sync.h"
#include "helper/time/time_sync_win.h"
#include "tests/win/helper/daemon_process.h"
#include "tests/win/helper/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using vexa::helper::testing::DaemonProcess;
using vexa::helper::testing::HttpReply;
using vexa::helper::testing::LocalHttpServer;
using vexa::helper::testing::TempFolder;

// Each char becomes one wchar_t unchanged, which keeps ASCII text such as the server's host and
// port as it is.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

TEST(TestBuildClock, AsksTheLoopbackEndpointAndOnlyLogsTheTime) {
  LocalHttpServer server(HttpReply("200 OK", R"({"data":{"t":"1700000000999"}})"));
  ASSERT_TRUE(server.Listening());
  TempFolder program_data(L"vexa-clock-testbuild");
  // PROGRAMDATA points the daemon's data at the temporary folder, and VEXA_TEST_TIME_HOST
  // redirects the time request to the local server.
  DaemonProcess daemon(vexa::helper::testing::ThisProgramFolder() + L"\\vexahelper_testseams.exe", L"daemon",
                       {L"PROGRAMDATA=" + program_data.Path(), L"HELPER_LOG_LEVEL=info",
                        L"VEXA_TEST_TIME_HOST=" + Wide(server.HostPort())});
  ASSERT_TRUE(daemon.Started());

  auto local = vexa::helper::LocalTimeOf(1700000000);
  ASSERT_TRUE(local);
  const std::string when = vexa::helper::FormatLocalTime(*local);
  EXPECT_TRUE(daemon.AwaitOutput("TEST BUILD: clock not set; it would be set to " + when + " local time", 60s))
      << daemon.Output();
  EXPECT_NE(daemon.Output().find("TEST BUILD: clock synchronisation asks " + server.HostPort()), std::string::npos);
  EXPECT_NE(daemon.Output().find("同步时间成功 [第1次尝试]: " + when), std::string::npos) << daemon.Output();
  // The first attempt succeeds, so no retry sends a second request.
  EXPECT_EQ(server.Requests(), 1);
}

TEST(TestBuildClock, AnEndpointOffTheLoopbackHostIsNotTaken) {
  TempFolder program_data(L"vexa-clock-testbuild-far");
  DaemonProcess daemon(
      vexa::helper::testing::ThisProgramFolder() + L"\\vexahelper_testseams.exe", L"daemon",
      {L"PROGRAMDATA=" + program_data.Path(), L"HELPER_LOG_LEVEL=info", L"VEXA_TEST_TIME_HOST=192.0.2.1:80"});
  ASSERT_TRUE(daemon.Started());
  // The trailing semicolon shows the expected line goes on after the port.
  EXPECT_TRUE(daemon.AwaitOutput("TEST BUILD: clock synchronisation asks 127.0.0.1:18089;", 60s)) << daemon.Output();
}

}  // namespace

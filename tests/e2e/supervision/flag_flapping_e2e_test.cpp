// A user (or a program) flips "isTunMode" in the data directory faster than a tick:
// the daemon (test build, console) starts no tunnel work for a value that never holds,
// and acts on the flag once it has held for a few seconds. Under Wine the tunnel itself
// cannot come up (no tunnel driver), but whether the loop acts on the flag shows in its
// log: a set-up attempt, or the wait for a physical network.
#include <winsock2.h>
#include <windows.h>

#include "tests/win/supervision/loopback_listener_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/win/helper/daemon_process.h"
#include "tests/win/helper/temp_folder.h"

namespace {

using namespace std::chrono_literals;
using vexa::helper::testing::DaemonProcess;
using vexa::helper::testing::TempFolder;

// The loop acted on tunnel mode: it set up (or tried to set up) the tunnel, or waits
// for a physical network to do so.
bool TunnelWorkIn(const std::string& output) {
  return output.find("TUN probe") != std::string::npos || output.find("TUN engine started") != std::string::npos ||
         output.find("physical network unavailable") != std::string::npos ||
         output.find("failed to create TUN") != std::string::npos;
}

TEST(FlagFlapping, TunnelModeFlippedEveryTickStartsNothingUntilItHolds) {
  TempFolder program_data(L"vexa-flapping");
  const std::wstring data_dir = program_data.Path() + L"\\vexaapp";
  ASSERT_TRUE(CreateDirectoryW(data_dir.c_str(), nullptr));
  vexa::helper::supervision::testing::LoopbackListener core;
  ASSERT_NE(core.port(), 0);
  std::ofstream((data_dir + L"\\port").c_str()) << core.port();
  // Every user's proxy stays as it is: a daemon that switched them on and is then ended
  // would leave them pointed at a port that is gone, and its kept values behind for the
  // next test's service to put back.
  std::ofstream((data_dir + L"\\disabledSystemProxy").c_str()) << "";
  DaemonProcess daemon(
      vexa::helper::testing::ThisProgramFolder() + L"\\vexahelper_testseams.exe", L"daemon",
      {L"PROGRAMDATA=" + program_data.Path(), L"HELPER_LOG_LEVEL=info", L"VEXA_TEST_PORT_OWNER=product"});
  ASSERT_TRUE(daemon.Started());
  ASSERT_TRUE(daemon.AwaitOutput("TEST BUILD: port ownership answered by VEXA_TEST_PORT_OWNER=product", 60s))
      << daemon.Output();

  std::this_thread::sleep_for(2s);  // the first ticks see no flag: tunnel mode is off

  // The flag present and absent by turns, 1.5 s each: every value seen is gone again
  // before it has held for 3 s, whenever the ticks fall (short of a 3 s stall of the loop).
  const std::wstring flag = data_dir + L"\\isTunMode";
  for (int i = 0; i < 6; ++i) {
    if (i % 2 == 0)
      std::ofstream(flag.c_str()) << "";
    else
      DeleteFileW(flag.c_str());
    std::this_thread::sleep_for(1500ms);
  }
  DeleteFileW(flag.c_str());
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(TunnelWorkIn(daemon.Output())) << "tunnel work for a flag that never held:\n" << daemon.Output();

  std::ofstream(flag.c_str()) << "";  // now it holds
  EXPECT_TRUE(daemon.AwaitOutput("TUN", 30s)) << daemon.Output();
  EXPECT_TRUE(TunnelWorkIn(daemon.Output())) << daemon.Output();
}

}  // namespace

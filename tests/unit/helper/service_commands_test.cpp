#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "helper/logging/log.h"
#include "helper/service/service_commands.h"

namespace {

using vexa::helper::ServiceState;

// A service manager that records every call and answers from scripted results.
struct FakeService : vexa::helper::ServiceControl {
  std::vector<std::string> calls;
  vexa::Result<ServiceState> status = vexa::Error{"the service is not installed"};
  std::deque<vexa::Status> installResults;  // empty: success
  vexa::Status uninstallResult, removeSourceResult, startResult, stopResult;

  vexa::Result<ServiceState> Status() override {
    calls.push_back("status");
    return status;
  }
  vexa::Status Install() override {
    calls.push_back("install");
    if (installResults.empty()) return vexa::Status::Ok();
    auto r = installResults.front();
    installResults.pop_front();
    return r;
  }
  vexa::Status Uninstall() override {
    calls.push_back("uninstall");
    return uninstallResult;
  }
  vexa::Status RemoveEventSource() override {
    calls.push_back("remove source");
    return removeSourceResult;
  }
  vexa::Status Start() override {
    calls.push_back("start");
    return startResult;
  }
  vexa::Status Stop() override {
    calls.push_back("stop");
    return stopResult;
  }
};

struct Recorder {
  std::vector<long> pausesMs;
  std::string out;
  vexa::helper::CommandEffects effects() {
    return {[this](std::chrono::milliseconds p) { pausesMs.push_back(static_cast<long>(p.count())); },
            [this](std::string_view t) { out.append(t); }};
  }
};

using Calls = std::vector<std::string>;

TEST(ServiceInstall, FreshMachineInstallsAndStarts) {
  FakeService svc;
  Recorder rec;
  ASSERT_TRUE(vexa::helper::InstallService(svc, rec.effects()).ok());
  EXPECT_EQ(svc.calls, Calls({"status", "install", "start"}));
  EXPECT_TRUE(rec.pausesMs.empty());
  EXPECT_EQ(rec.out, "✅ service installed and started\n");
}

TEST(ServiceInstall, RunningServiceIsStoppedRemovedAndReinstalled) {
  FakeService svc;
  svc.status = ServiceState::kRunning;
  svc.stopResult = vexa::Error{"stop failed"};  // tolerated
  Recorder rec;
  ASSERT_TRUE(vexa::helper::InstallService(svc, rec.effects()).ok());
  EXPECT_EQ(svc.calls, Calls({"status", "stop", "uninstall", "install", "start"}));
  EXPECT_EQ(rec.pausesMs, std::vector<long>({500, 1000}));
}

TEST(ServiceInstall, StoppedServiceIsRemovedWithoutAStop) {
  FakeService svc;
  svc.status = ServiceState::kStopped;
  svc.uninstallResult = vexa::Error{"marked for deletion"};  // tolerated
  Recorder rec;
  ASSERT_TRUE(vexa::helper::InstallService(svc, rec.effects()).ok());
  EXPECT_EQ(svc.calls, Calls({"status", "uninstall", "install", "start"}));
  EXPECT_EQ(rec.pausesMs, std::vector<long>({1000}));
}

TEST(ServiceInstall, RetriesFiveTimesThenFailsWithTheLastError) {
  FakeService svc;
  for (int i = 1; i <= 5; ++i) svc.installResults.push_back(vexa::Error{"try " + std::to_string(i)});
  Recorder rec;
  auto result = vexa::helper::InstallService(svc, rec.effects());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "install failed after retries: try 5");
  EXPECT_EQ(rec.pausesMs, std::vector<long>({1000, 2000, 3000, 4000, 5000}));
  EXPECT_EQ(std::count(svc.calls.begin(), svc.calls.end(), "install"), 5);
  EXPECT_EQ(std::count(svc.calls.begin(), svc.calls.end(), "start"), 0);
  EXPECT_EQ(rec.out, "");
}

TEST(ServiceInstall, SucceedsOnALaterTryAndReportsAFailedStart) {
  FakeService svc;
  svc.installResults = {vexa::Error{"marked for deletion"}, vexa::Error{"marked for deletion"}};
  svc.startResult = vexa::Error{"access denied"};
  Recorder rec;
  auto result = vexa::helper::InstallService(svc, rec.effects());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "start failed: access denied");
  EXPECT_EQ(rec.pausesMs, std::vector<long>({1000, 2000}));
  EXPECT_EQ(rec.out, "");
}

// A program that others could change is never registered, and a registration that
// runs stays as it is.
TEST(ServiceInstall, AnUntrustedProgramIsRefusedBeforeAnythingIsTouched) {
  FakeService svc;
  svc.status = ServiceState::kRunning;
  Recorder rec;
  vexa::helper::CommandEffects effects = rec.effects();
  effects.program_trusted = [] {
    return vexa::Status(vexa::Error{"Everyone (S-1-1-0) may write C:\\Vexa\\vexahelper.exe"});
  };
  vexa::Status result = vexa::helper::InstallService(svc, effects);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "install refused: Everyone (S-1-1-0) may write C:\\Vexa\\vexahelper.exe");
  EXPECT_TRUE(svc.calls.empty());
  EXPECT_EQ(rec.out, "");
}

TEST(ServiceUninstall, IgnoresTheStopAndReportsRemovalFailures) {
  FakeService svc;
  svc.stopResult = vexa::Error{"not running"};
  Recorder rec;
  ASSERT_TRUE(vexa::helper::UninstallService(svc, rec.effects()).ok());
  EXPECT_EQ(svc.calls, Calls({"stop", "uninstall", "remove source"}));
  EXPECT_EQ(rec.out, "✅ service stopped and uninstalled\n");

  FakeService missing;
  missing.uninstallResult = vexa::Error{"the service is not installed"};
  Recorder rec2;
  auto result = vexa::helper::UninstallService(missing, rec2.effects());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "uninstall failed: the service is not installed");
  EXPECT_EQ(rec2.out, "");
  EXPECT_EQ(missing.calls, Calls({"stop", "uninstall"}));
}

// The loopback exemptions the service added go once it is stopped (nothing adds them
// again then) and before its registration; their failure does not fail the uninstall.
TEST(ServiceUninstall, TakesBackTheLoopbackExemptionsAfterTheStop) {
  for (bool fails : {false, true}) {
    FakeService svc;
    Recorder rec;
    vexa::helper::CommandEffects effects = rec.effects();
    effects.remove_added_loopback_exemptions = [&]() -> vexa::Status {
      svc.calls.push_back("remove exemptions");
      if (fails) return vexa::Error{"NetworkIsolationGetAppContainerConfig failed with error code: 5"};
      return {};
    };
    std::vector<std::string> logged;
    vexa::helper::LogSink previous =
        vexa::helper::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
    vexa::Status result = vexa::helper::UninstallService(svc, effects);
    vexa::helper::SetLogSink(std::move(previous));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(svc.calls, Calls({"stop", "remove exemptions", "uninstall", "remove source"}));
    EXPECT_EQ(logged.size(), fails ? 1u : 0u);
  }
}

TEST(ServiceUninstall, ADeletedServiceIsReportedRemovedEvenWhenItsEventSourceStays) {
  FakeService svc;
  svc.removeSourceResult = vexa::Error{"remove event log source: access denied", 5};
  std::vector<std::string> logged;
  vexa::helper::LogSink previous = vexa::helper::SetLogSink([&](std::string_view line) { logged.emplace_back(line); });
  Recorder rec;
  vexa::Status result = vexa::helper::UninstallService(svc, rec.effects());
  vexa::helper::SetLogSink(std::move(previous));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(rec.out, "✅ service stopped and uninstalled\n");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("warning: ", 0), 0u) << logged[0];
  EXPECT_NE(logged[0].find("remove event log source: access denied"), std::string::npos) << logged[0];
}

TEST(ServiceDaemonStatus, RunningIsQuietOtherStatesAreNotRunning) {
  struct Case {
    vexa::Result<ServiceState> status;
    std::vector<std::string> args;
    std::string wantError;  // empty: success
  };
  const std::vector<Case> cases = {
      {ServiceState::kRunning, {"status"}, ""},
      {ServiceState::kStopped, {"status"}, "服务未运行"},
      {ServiceState::kStartPending, {"status", "x"}, "服务未运行"},
      {vexa::Error{"the service is not installed"}, {"status"}, "the service is not installed"},
      {ServiceState::kStopped, {"restart"}, ""},  // other arguments do nothing
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.status = c.status;
    auto result = vexa::helper::DaemonWithArguments(svc, c.args);
    EXPECT_EQ(result.ok() ? "" : result.error().message, c.wantError) << c.args[0];
    if (c.args[0] != "status") {
      EXPECT_TRUE(svc.calls.empty());
    }
  }
}

}  // namespace

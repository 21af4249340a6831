// Clean-up of the network profiles left by earlier tunnel adapters, over a fake store.
#include <gtest/gtest.h>

#include <map>

#include "fake_net.h"
#include "helper/tunnel/decisions/network_profiles.h"

namespace vexa::helper::tunnel::testing {
namespace {

// In-memory NetworkProfileStore: each subkey maps to an optional profile name, where nullopt
// stands for a subkey without a name. Subkeys in undeletable refuse deletion. fail_open and
// fail_enum make the open or the listing step fail, so the clean-up's error paths can be driven.
struct FakeProfiles : NetworkProfileStore {
  std::map<std::string, std::optional<std::string>> profiles;  // subkey -> ProfileName
  std::set<std::string> undeletable;
  bool fail_open = false, fail_enum = false;

  // Key holds the store by reference, so deletions through it change the very map the tests
  // inspect afterwards.
  struct Key : NetworkProfilesKey {
    FakeProfiles& s;
    explicit Key(FakeProfiles& store) : s(store) {}
    vexa::Result<std::vector<std::string>> SubkeyNames() override {
      // The OsError text is expected verbatim in the log assertion below.
      if (s.fail_enum) return OsError("RegEnumKeyExW", 259);
      std::vector<std::string> out;
      // std::map yields its keys sorted, which is why the log lines below come in {A}, {E}, {F}
      // order.
      for (auto& [k, v] : s.profiles) out.push_back(k);
      return out;
    }
    // at() throws for an unknown subkey, and the clean-up only asks about names it has just
    // listed.
    std::optional<std::string> ProfileName(const std::string& subkey) override { return s.profiles.at(subkey); }
    vexa::Status DeleteSubkey(const std::string& subkey) override {
      // A refused subkey stays in the map, so it still counts in the size check.
      if (s.undeletable.count(subkey)) return OsError("RegDeleteTreeW", 5);
      s.profiles.erase(subkey);
      return {};
    }
  };
  vexa::Result<std::unique_ptr<NetworkProfilesKey>> OpenProfiles() override {
    if (fail_open) return OsError("RegOpenKeyExW", 5);
    return std::unique_ptr<NetworkProfilesKey>(std::make_unique<Key>(*this));
  }
};

// Only the bare name and "Vexa 2" to "Vexa 8" match: the case must be exact, with one space and no
// trailing text. An empty adapter name matches nothing, not even an empty profile name.
TEST(NetworkProfiles, OnlyTheAdaptersOwnNamesAreOurs) {
  struct Case {
    const char* name;
    bool ours;
  } cases[] = {
      {"Vexa", true},         {"Vexa 2", true},   {"Vexa 8", true},     {"Vexa 1", false},
      {"Vexa 9", false},      {"Vexa 10", false}, {"Vexa Home", false}, {"Vexatious", false},
      {"Vexa 2 Home", false}, {"Vexa  2", false}, {"Vexa 2 ", false},   {"vexa", false},
      {"VEXA 3", false},      {"My Vexa", false}, {"Vex", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsServiceProfileName(c.name, "Vexa"), c.ours) << c.name;
  EXPECT_FALSE(IsServiceProfileName("anything", ""));
  EXPECT_FALSE(IsServiceProfileName("", ""));
}

TEST(NetworkProfiles, DeletesOnlyTheServiceProfiles) {
  FakeProfiles store;
  // Trace: {A} and {E} match and are deleted. {F} matches, but deleting it fails, so it stays and
  // a failure is logged. {B}, {C}, {D} and {G} do not match, which leaves 7 − 2 = 5.
  store.profiles = {{"{A}", "Vexa 3"}, {"{B}", "vexa"},   {"{C}", "My Vexa"},  {"{D}", std::nullopt},
                    {"{E}", "Vexa"},   {"{F}", "Vexa 2"}, {"{G}", "Vexa Home"}};
  store.undeletable = {"{F}"};
  LogCapture log;
  cleanWindowsNetworkProfiles(store, "Vexa");
  EXPECT_EQ(store.profiles.size(), 5u);
  EXPECT_TRUE(store.profiles.count("{G}")) << "a user's Wi-Fi named like the adapter keeps its profile";
  EXPECT_FALSE(store.profiles.count("{A}"));
  EXPECT_FALSE(store.profiles.count("{E}"));
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "[Wintun] Cleaned up orphaned network profile: Vexa 3 ({A})",
                           "[Wintun] Cleaned up orphaned network profile: Vexa ({E})",
                           "[Wintun] Failed to delete network profile {F}: RegDeleteTreeW failed with error 5"}));
}

// Each failure ends its run before anything is deleted, so each run logs one line and the single
// profile survives both runs.
TEST(NetworkProfiles, OpenAndEnumerationFailuresAreLoggedOnce) {
  FakeProfiles store;
  store.profiles = {{"{A}", "Vexa 3"}};
  LogCapture log;
  store.fail_open = true;
  cleanWindowsNetworkProfiles(store, "Vexa");
  store.fail_open = false;
  store.fail_enum = true;
  cleanWindowsNetworkProfiles(store, "Vexa");
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "[Wintun] Failed to open network profiles registry key: RegOpenKeyExW failed with error 5",
                           "[Wintun] Failed to read network profiles subkeys: RegEnumKeyExW failed with error 259"}));
  EXPECT_EQ(store.profiles.size(), 1u);
}

}  // namespace
}  // namespace vexa::helper::tunnel::testing

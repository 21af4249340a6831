// Who may change the service's program: the decisions over owners and access lists.
#include "helper/service/program_trust.h"

#include <gtest/gtest.h>

namespace vexa::helper {
namespace {

constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kAuthenticatedUsers = "S-1-5-11";
constexpr const char* kEveryone = "S-1-1-0";
constexpr const char* kBob = "S-1-5-21-1-2-3-1001";
// Entries for these placeholder SIDs are judged specially: creator-owner grants nothing on the
// object itself, and owner-rights are charged to the owner.
constexpr const char* kCreatorOwner = "S-1-3-0";
constexpr const char* kOwnerRights = "S-1-3-4";

// Masks as Windows stores them.
constexpr uint32_t kFullControl = 0x001F01FF;
constexpr uint32_t kModify = 0x001301BF;
constexpr uint32_t kReadExecute = 0x001200A9;
// On its own this lets an account create subfolders. The root-of-C case shows that it is not
// flagged on an ancestor.
constexpr uint32_t kAddSubfolder = 0x00000004;  // FILE_APPEND_DATA / FILE_ADD_SUBDIRECTORY
// Generic bits count as the specific rights they stand for; the kGenericWrite case turns into a
// plain write finding.
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericWrite = 0x40000000;

// An inherit_only entry applies only to children. The creator-owner entry in kProgramFiles and the
// inherited Modify on the root of C: both grant nothing on the object judged.
AccessEntry Allow(const char* sid, uint32_t mask, bool inherit_only = false) { return {true, sid, mask, inherit_only}; }
AccessEntry Deny(const char* sid, uint32_t mask) { return {false, sid, mask, false}; }

// What Program Files hands its subfolders, and what the setup puts on the install folder.
const std::vector<AccessEntry> kProgramFiles = {Allow(kSidTrustedInstaller, kFullControl), Allow(kSidSystem, kModify),
                                                Allow(kSidAdministrators, kModify), Allow(kUsers, kReadExecute),
                                                Allow(kCreatorOwner, kGenericAll, true)};

// Flattens each finding to "sid what", so whole lists compare with EXPECT_EQ, order included.
std::vector<std::string> Describe(const std::vector<UntrustedRight>& rights) {
  std::vector<std::string> out;
  for (const auto& r : rights) out.push_back(r.sid + " " + r.what);
  return out;
}

// Each ProgramPart has its own findings. A file gives write and replace or delete. A folder gives
// add files to and rename or delete, and an owner's full control adds delete or replace the files
// in. An ancestor gives only rename or delete. Wanted lists follow the order in which
// UntrustedRights reports them.
TEST(ProgramTrust, AccessListsJudgedForEachPartOfTheProgram) {
  using Rights = std::vector<std::string>;
  struct Case {
    const char* what;
    // Built as {owner, no-access-list flag, entries}; with the flag set, the only finding is
    // Everyone doing anything.
    ObjectSecurity object;
    ProgramPart part;
    Rights want;
  } cases[] = {
      {"a folder under Program Files", {kSidAdministrators, false, kProgramFiles}, ProgramPart::kFolder, {}},
      {"TrustedInstaller owns a file", {kSidTrustedInstaller, false, kProgramFiles}, ProgramPart::kFile, {}},
      {"a folder at the root of C: (users may modify what is below the root)",
       {kSidAdministrators,
        false,
        {Allow(kSidSystem, kFullControl), Allow(kSidAdministrators, kFullControl),
         Allow(kAuthenticatedUsers, kModify)}},
       ProgramPart::kFolder,
       {std::string(kAuthenticatedUsers) + " add files to", std::string(kAuthenticatedUsers) + " rename or delete"}},
      {"a program file users may modify",
       {kSidAdministrators, false, {Allow(kSidSystem, kFullControl), Allow(kUsers, kModify)}},
       ProgramPart::kFile,
       {std::string(kUsers) + " write", std::string(kUsers) + " replace or delete"}},
      {"the root of C: lets users create folders, nothing more",
       {kSidTrustedInstaller,
        false,
        {Allow(kSidSystem, kFullControl), Allow(kAuthenticatedUsers, kAddSubfolder),
         Allow(kAuthenticatedUsers, kModify, true), Allow(kUsers, kReadExecute)}},
       ProgramPart::kAncestor,
       {}},
      {"a folder above that users may rename",
       {kSidAdministrators, false, {Allow(kAuthenticatedUsers, kModify)}},
       ProgramPart::kAncestor,
       {std::string(kAuthenticatedUsers) + " rename or delete"}},
      {"a user's own folder (Downloads)",
       {kBob,
        false,
        {Allow(kSidSystem, kFullControl), Allow(kSidAdministrators, kFullControl), Allow(kBob, kFullControl)}},
       ProgramPart::kFolder,
       {std::string(kBob) + " own", std::string(kBob) + " change the access list of",
        std::string(kBob) + " take the ownership of", std::string(kBob) + " add files to",
        std::string(kBob) + " delete or replace the files in", std::string(kBob) + " rename or delete"}},
      {"generic rights count as what they stand for",
       {kSidAdministrators, false, {Allow(kEveryone, kGenericWrite)}},
       ProgramPart::kFile,
       {std::string(kEveryone) + " write"}},
      {"what an account is denied it is not allowed",
       {kSidAdministrators, false, {Deny(kUsers, kModify), Allow(kUsers, kFullControl)}},
       ProgramPart::kFile,
       {std::string(kUsers) + " change the access list of", std::string(kUsers) + " take the ownership of"}},
      {"a denial for one group leaves another group's grant",
       {kSidAdministrators, false, {Deny(kUsers, kModify), Allow(kAuthenticatedUsers, kModify)}},
       ProgramPart::kFile,
       {std::string(kAuthenticatedUsers) + " write", std::string(kAuthenticatedUsers) + " replace or delete"}},
      {"creator-owner entries grant nothing on the object itself",
       {kSidAdministrators, false, {Allow(kCreatorOwner, kFullControl)}},
       ProgramPart::kFolder,
       {}},
      {"owner-rights entries are the owner's",
       {kBob, false, {Allow(kOwnerRights, kReadExecute)}},
       ProgramPart::kFile,
       {std::string(kBob) + " own"}},
      {"no access list at all",
       {kSidAdministrators, true, {}},
       ProgramPart::kFile,
       {std::string(kEveryone) + " do anything with (no access list)"}},
  };
  // The Downloads case shows that an untrusted owner yields own, change the access list of and
  // take the ownership of, ahead of what its entries grant. The deny case leaves the users only
  // what Full Control has beyond Modify: the access-list and ownership rights.
  for (const Case& c : cases) EXPECT_EQ(Describe(UntrustedRights(c.object, c.part)), c.want) << c.what;
}

TEST(ProgramTrust, AnAccountNamedTrustedCountsLikeTheFixedOnes) {
  // The third argument adds accounts to treat as trusted. With kBob in it, his ownership and full
  // control raise nothing, and Everyone's read-execute is harmless.
  const ObjectSecurity wine_prefix{
      kBob, false, {Allow(kSidSystem, kFullControl), Allow(kBob, kFullControl), Allow(kEveryone, kReadExecute)}};
  EXPECT_TRUE(UntrustedRights(wine_prefix, ProgramPart::kFolder, {kBob}).empty());
  // Everyone's Modify on a folder is still reported once kBob is trusted: add files to, then
  // rename or delete.
  const ObjectSecurity world_writable{kBob, false, {Allow(kBob, kFullControl), Allow(kEveryone, kModify)}};
  EXPECT_EQ(Describe(UntrustedRights(world_writable, ProgramPart::kFolder, {kBob})),
            (std::vector<std::string>{std::string(kEveryone) + " add files to",
                                      std::string(kEveryone) + " rename or delete"}));
}

TEST(ProgramTrust, TheVerdictNamesEveryFindingAndAnUnreadableListRefusesToo) {
  // JudgeProgramTrust takes every object of the program with its part, plus an extra trusted list
  // and a SID-to-name lookup.
  std::vector<ProgramObject> objects;
  objects.push_back({"D:\\Vexa\\vexahelper.exe", ProgramPart::kFile,
                     ObjectSecurity{kSidAdministrators, false, {Allow(kAuthenticatedUsers, kModify)}}});
  objects.push_back({"D:\\Vexa", ProgramPart::kFolder, ObjectSecurity{kSidAdministrators, false, kProgramFiles}});
  // Only Authenticated Users gets a name here, and the message shows it as "name (sid)".
  auto names = [](const std::string& sid) {
    return sid == kAuthenticatedUsers ? std::string("NT AUTHORITY\\Authenticated Users") : std::string();
  };
  vexa::Status verdict = JudgeProgramTrust(objects, {}, names);
  ASSERT_FALSE(verdict);
  // Each finding reads "name (sid) may what path", and findings are joined with "; ".
  EXPECT_NE(
      verdict.error().message.find("NT AUTHORITY\\Authenticated Users (S-1-5-11) may write D:\\Vexa\\vexahelper.exe; "
                                   "NT AUTHORITY\\Authenticated Users (S-1-5-11) may replace or delete "
                                   "D:\\Vexa\\vexahelper.exe"),
      std::string::npos)
      << verdict.error().message;
  // Besides the findings, the refusal points to a protected place such as Program Files.
  EXPECT_NE(verdict.error().message.find("such as Program Files"), std::string::npos);

  // With the writable file gone, the folder under the Program Files list passes, and the Status
  // tests true.
  objects.erase(objects.begin());
  EXPECT_TRUE(JudgeProgramTrust(objects, {}, names));
  // An object whose security could not be read carries an Error in place of an ObjectSecurity, and
  // JudgeProgramTrust refuses because of it rather than skipping it.
  objects.push_back(
      {"\\\\server\\share", ProgramPart::kAncestor, vexa::Error{"GetNamedSecurityInfoW failed with error 5"}});
  verdict = JudgeProgramTrust(objects, {}, names);
  ASSERT_FALSE(verdict);
  EXPECT_NE(verdict.error().message.find("the access list of \\\\server\\share cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace vexa::helper

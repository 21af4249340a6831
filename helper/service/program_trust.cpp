/*
 * Turns an object's owner and access list into the untrusted accounts that may change it, then
 * gathers those findings over all of the program's objects into one error. UntrustedRights maps
 * generic rights, folds each account's entries into allowed minus denied, and reads the result
 * through the meanings that matter for the object's part. JudgeProgramTrust calls it for each
 * readable object, names each SID through name_of and joins the findings with "; ".
 */
#include "helper/service/program_trust.h"

#include <algorithm>
#include <map>

namespace vexa::helper {
namespace {

// Access rights of files and folders (winnt.h), as the decision reads them.
constexpr uint32_t kWriteData = 0x0002;       // FILE_WRITE_DATA, FILE_ADD_FILE on a folder
constexpr uint32_t kAppendData = 0x0004;      // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
constexpr uint32_t kDeleteChild = 0x0040;     // FILE_DELETE_CHILD
constexpr uint32_t kDelete = 0x00010000;      // DELETE
constexpr uint32_t kWriteDac = 0x00040000;    // WRITE_DAC
constexpr uint32_t kWriteOwner = 0x00080000;  // WRITE_OWNER
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kFileAllAccess = 0x001F01FF;
constexpr uint32_t kFileGenericWrite = 0x00120116;

// Entries for these never apply to an access check on the object itself.
constexpr const char* kCreatorOwner = "S-1-3-0";
constexpr const char* kCreatorGroup = "S-1-3-1";
constexpr const char* kOwnerRights = "S-1-3-4";

// A stored mask's generic bits stand for file rights, so GENERIC_ALL adds every file right and
// GENERIC_WRITE the file write set; all four generic bits are then cleared. Example: 0x40000000
// becomes 0x00120116, which meets kWriteData and kAppendData.
uint32_t MapGeneric(uint32_t mask) {
  if (mask & kGenericAll) mask |= kFileAllAccess;
  if (mask & kGenericWrite) mask |= kFileGenericWrite;
  return mask & ~(kGenericAll | kGenericWrite | 0x80000000u | 0x20000000u);
}

struct Meaning {
  uint32_t rights;
  const char* what;
};

std::vector<Meaning> MeaningsFor(ProgramPart part) {
  // Rewriting the access list or taking ownership matters for every part; the other rights depend
  // on what the object is to the program.
  std::vector<Meaning> m = {{kWriteDac, "change the access list of"}, {kWriteOwner, "take the ownership of"}};
  switch (part) {
    case ProgramPart::kFolder:
      m.push_back({kWriteData | kAppendData, "add files to"});
      m.push_back({kDeleteChild, "delete or replace the files in"});
      m.push_back({kDelete, "rename or delete"});
      break;
    case ProgramPart::kFile:
      m.push_back({kWriteData | kAppendData, "write"});
      m.push_back({kDelete, "replace or delete"});
      break;
    case ProgramPart::kAncestor:
      m.push_back({kDeleteChild, "rename or delete the folders in"});
      m.push_back({kDelete, "rename or delete"});
      break;
  }
  return m;
}

bool Trusted(const std::string& sid, const std::vector<std::string>& also_trusted) {
  return sid == kSidSystem || sid == kSidAdministrators || sid == kSidTrustedInstaller ||
         std::find(also_trusted.begin(), also_trusted.end(), sid) != also_trusted.end();
}

}  // namespace

std::vector<UntrustedRight> UntrustedRights(const ObjectSecurity& object, ProgramPart part,
                                            const std::vector<std::string>& also_trusted) {
  std::vector<UntrustedRight> found;
  // An untrusted owner is a finding by itself, since an owner can change the access list whatever
  // it says; an owner that could not be read as text is skipped.
  if (!object.owner.empty() && !Trusted(object.owner, also_trusted)) found.push_back({object.owner, "own"});
  // With no access list everyone may do anything, so the entries are not read and the finding goes
  // to Everyone (S-1-1-0).
  if (object.null_dacl) {
    found.push_back({"S-1-1-0", "do anything with (no access list)"});
    return found;
  }
  std::map<std::string, uint32_t> allowed, denied;
  std::vector<std::string> order;  // accounts in the order of their first entry
  for (const AccessEntry& e : object.entries) {
    // Inherit-only entries and the creator placeholders only describe what children will get, not
    // this object.
    if (e.inherit_only || e.sid == kCreatorOwner || e.sid == kCreatorGroup) continue;
    // Owner Rights entries apply to whoever owns the object, so they count for the owner.
    const std::string sid = e.sid == kOwnerRights ? object.owner : e.sid;
    if (sid.empty()) continue;
    // The maps iterate by SID text, so order keeps the findings in the order accounts first
    // appear.
    if (!allowed.count(sid) && !denied.count(sid)) order.push_back(sid);
    (e.allow ? allowed[sid] : denied[sid]) |= MapGeneric(e.mask);
  }
  for (const std::string& sid : order) {
    if (Trusted(sid, also_trusted)) continue;
    // Denied bits come off per account whatever the entry order: allowed 0x0006 and denied 0x0002
    // leaves 0x0004, which still reads as "write" on a file.
    const uint32_t rights = allowed[sid] & ~denied[sid];
    for (const Meaning& m : MeaningsFor(part))
      if (rights & m.rights) found.push_back({sid, m.what});
  }
  return found;
}

vexa::Status JudgeProgramTrust(const std::vector<ProgramObject>& objects, const std::vector<std::string>& also_trusted,
                               const std::function<std::string(const std::string&)>& name_of) {
  std::string findings;
  for (const ProgramObject& object : objects) {
    if (!object.security) {
      // An unreadable access list is a finding too, so the check refuses rather than passes when
      // it cannot see.
      findings += (findings.empty() ? "" : "; ") + std::string("the access list of ") + object.path +
                  " cannot be read (" + object.security.error().message + ")";
      continue;
    }
    for (const UntrustedRight& r : UntrustedRights(*object.security, object.part, also_trusted)) {
      const std::string name = name_of ? name_of(r.sid) : "";
      // With a name a finding reads "BUILTIN\Users (S-1-5-32-545) may write <path>"; without one
      // only the SID is shown.
      findings += (findings.empty() ? "" : "; ") + (name.empty() ? r.sid : name + " (" + r.sid + ")") + " may " +
                  r.what + " " + object.path;
    }
  }
  if (findings.empty()) return vexa::Status::Ok();
  return vexa::Error{
      "the program's folder can be changed by accounts other than SYSTEM, Administrators and "
      "TrustedInstaller, and the service runs it as LocalSystem: " +
      findings +
      ". Install the product with its setup, into a folder only administrators may change "
      "(such as Program Files)"};
}

}  // namespace vexa::helper

#pragma once
// Who may change the service's program. The service runs as LocalSystem from the folder
// it was installed into and loads wintun.dll from there: anyone who can replace
// vexahelper.exe or wintun.dll, plant a file beside them, or rename that folder (or a
// folder above it) and put another in its place, runs code as LocalSystem. "install"
// refuses to register a program that such an account can change, and the service
// refuses to start from one; only SYSTEM, the Administrators group and TrustedInstaller
// may. The decisions over an object's owner and access list are here; the Windows
// binding (program_trust_win.cpp) reads them from the file system.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vexa::helper {

inline constexpr const char* kSidSystem = "S-1-5-18";
inline constexpr const char* kSidAdministrators = "S-1-5-32-544";
inline constexpr const char* kSidTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// One entry of an access list, as far as the decision needs it.
struct AccessEntry {
  bool allow = true;          // an allowed entry, else a denied one
  std::string sid;            // "S-1-5-32-545"
  uint32_t mask = 0;          // as stored, generic rights included
  bool inherit_only = false;  // only handed down: does not apply to the object itself
};

struct ObjectSecurity {
  std::string owner;       // the owner's SID
  bool null_dacl = false;  // no access list at all: everyone may do everything
  std::vector<AccessEntry> entries;
};

// What an object is to the program, which decides the rights that matter.
enum class ProgramPart {
  kFolder,    // the program's folder: adding, deleting or replacing files in it, renaming it
  kFile,      // vexahelper.exe, wintun.dll: writing or deleting it
  kAncestor,  // a folder above: renaming it, or deleting or renaming what is in it
};

struct UntrustedRight {
  std::string sid;
  std::string what;  // "own", "change the access list of", "write", "replace or rename", ...
};

// The accounts other than SYSTEM, Administrators, TrustedInstaller and `also_trusted`
// that may change the object in a way that matters for its part, each with what it may
// do. Denied entries take away what the same account is allowed; an account's rights
// through its groups are judged with those groups' own entries.
std::vector<UntrustedRight> UntrustedRights(const ObjectSecurity& object, ProgramPart part,
                                            const std::vector<std::string>& also_trusted = {});

// One object of the program and what was found about it.
struct ProgramObject {
  std::string path;
  ProgramPart part;
  vexa::Result<ObjectSecurity> security;
};

// Judges every object of the program: none may be changed by an untrusted account, and
// every access list must be readable. `name_of` turns a SID into an account name for the
// message ("BUILTIN\Users"), or gives "" when it cannot. The error says what was found
// and what to do.
vexa::Status JudgeProgramTrust(const std::vector<ProgramObject>& objects, const std::vector<std::string>& also_trusted,
                               const std::function<std::string(const std::string&)>& name_of);

}  // namespace vexa::helper

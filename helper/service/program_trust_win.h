#pragma once
// The Windows binding of the program's trust check (program_trust.h): the owners and
// access lists of the program, its library, its folder and every folder above, read
// with GetNamedSecurityInfoW.
#include <string>
#include <vector>

#include "helper/service/program_trust.h"

namespace vexa::helper {

// The owner and access list of a file or folder.
vexa::Result<ObjectSecurity> ReadObjectSecurity(const std::wstring& path);

// Accounts trusted beside SYSTEM, Administrators and TrustedInstaller: none on Windows.
// Under Wine, the prefix's one user: Wine makes the access list of a file from its Unix
// permission bits and names the Unix owner as that user, who is the prefix's
// administrator (the bits of everyone else still show as "Everyone").
std::vector<std::string> ExtraTrustedAccounts();

// Checks the program at `executable` (its file, wintun.dll beside it when there is one,
// its folder and every folder above); the error says who may change what.
vexa::Status CheckProgramTrust(const std::wstring& executable);

}  // namespace vexa::helper

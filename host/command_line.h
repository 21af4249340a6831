#pragma once
// What the host reads from its own command line.
#include <string>
#include <vector>

namespace vexa::host {

// True when "--verbose" or "-v" (any letter case, any position) asks for a console
// window of the process's own. `arguments` excludes the program name.
bool WantsOwnConsole(const std::vector<std::wstring>& arguments);

}  // namespace vexa::host

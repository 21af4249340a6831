#pragma once
// The Run-key command that starts the host at logon, and how a stored value reads.
#include <string>
#include <string_view>

namespace vexa::osint {

// The logon command for `executable`: the path enclosed in double quotation marks, no
// arguments, so a path with blanks starts exactly that program. Empty for an empty path.
std::u16string LaunchCommandFor(std::u16string_view executable);

// True when a stored Run value counts as "on": any value whose first UTF-16 unit is not
// NUL, whatever path it names (an older install elsewhere still counts).
bool LaunchValueReadsOn(std::u16string_view stored);

}  // namespace vexa::osint

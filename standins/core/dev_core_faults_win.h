#pragma once
// Fault injection of the development core, driven by environment variables read at every
// call (see dev_core_exports.h for the list). Each export calls InjectFaults with its
// own name on entry; what it does then stands for a core that crashes, hangs, throws, or
// handles a fault of its own the way a garbage-collected runtime does.
#include <string>

namespace vexa::devcore {

// The value of an environment variable ("" when unset or longer than 1023 bytes).
std::string EnvA(const char* name);

// True when `export_name` is in the comma list held by `variable`.
bool Listed(const char* variable, const char* export_name);

// Raises, throws, blocks or self-handles as the environment asks for `export_name`.
void InjectFaults(const char* export_name);

// A fresh page that cannot be read, for handing out as an unreadable text.
const char* UnreadablePage();

}  // namespace vexa::devcore

#pragma once
// LoadCoreLibrary: loads core.dll (first beside the executable, then by name through the
// system's search order) and resolves its exports into TheCoreExports(). Runs on the
// CoreWorker inside every "startup" job; after the first success it returns at once.
#include <string>

namespace vexa::core_bridge {

// True when the library is loaded. On false, `error` (passed in empty) holds the UTF-8
// message for the user: the library could not be loaded, or a required export is
// missing (the library is then unloaded again, and the next call retries).
[[nodiscard]] bool LoadCoreLibrary(std::string& error);

}  // namespace vexa::core_bridge

#pragma once
// The "connected" marker file in the core data folder: present while the core last said
// it was connected. Written only on the CoreWorker.
#include <filesystem>
#include <string_view>

namespace vexa::core_bridge {

enum class MarkerChange { kUnchanged, kOn, kOff };

// Reads a GetState text: after the first quoted "connected" key, "true" anywhere turns
// the marker on, else "false" anywhere turns it off, else nothing changes.
MarkerChange DecideConnectedMarker(std::string_view state_text);

// On: creates or truncates "connected" in `core_folder` (making the folder); off:
// deletes it. Errors are ignored: the marker is advisory.
void SetConnectedMarker(const std::filesystem::path& core_folder, bool on);

}  // namespace vexa::core_bridge

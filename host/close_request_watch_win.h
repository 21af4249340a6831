#pragma once
// Closes the main window when a setup or uninstall asks every host to close
// (common/win/host_close_request.h), so that an upgrade also gets past hosts in other
// users' sessions. The window closes as if the user had closed it: the user's proxy
// settings are put back and the process ends.
#include <windows.h>

namespace vexa::host {

// Starts watching on a thread of its own (never joined; it ends with the process or
// after the one close it asks for). Without the key (a host run outside an installed
// copy) nothing is watched, and the log says so.
void WatchForCloseRequests(HWND main_window);

}  // namespace vexa::host

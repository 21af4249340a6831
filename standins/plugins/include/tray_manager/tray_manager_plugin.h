#pragma once
// Registration of the stand-in plug-in "tray_manager" with the engine.
#include <flutter_plugin_registrar.h>

#if defined(TRAY_MANAGER_PLUGIN_IMPL)
#define TRAY_MANAGER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define TRAY_MANAGER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

TRAY_MANAGER_PLUGIN_EXPORT void TrayManagerPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

#pragma once
// Registration of the stand-in plug-in "window_manager" with the engine.
#include <flutter_plugin_registrar.h>

#if defined(WINDOW_MANAGER_PLUGIN_IMPL)
#define WINDOW_MANAGER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define WINDOW_MANAGER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

WINDOW_MANAGER_PLUGIN_EXPORT void WindowManagerPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

#pragma once
// Registration of the stand-in plug-in "url_launcher_windows" with the engine.
#include <flutter_plugin_registrar.h>

#if defined(URL_LAUNCHER_PLUGIN_IMPL)
#define URL_LAUNCHER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define URL_LAUNCHER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

URL_LAUNCHER_PLUGIN_EXPORT void UrlLauncherWindowsRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

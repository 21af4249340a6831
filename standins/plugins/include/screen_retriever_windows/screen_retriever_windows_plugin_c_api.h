#pragma once
// Registration of the stand-in plug-in "screen_retriever_windows" with the engine.
#include <flutter_plugin_registrar.h>

#if defined(SCREEN_RETRIEVER_PLUGIN_IMPL)
#define SCREEN_RETRIEVER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define SCREEN_RETRIEVER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

SCREEN_RETRIEVER_PLUGIN_EXPORT void ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

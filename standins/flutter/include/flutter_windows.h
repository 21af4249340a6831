#pragma once
// The C API of the UI toolkit's Windows embedding (flutter_windows.dll): engine, view
// controller and view, frames, DPI and output streams. Every function here runs on the
// thread that created the engine (the UI thread) unless it says otherwise.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <windows.h>

#include "flutter_export.h"
#include "flutter_messenger.h"
#include "flutter_plugin_registrar.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopViewController* FlutterDesktopViewControllerRef;
typedef struct FlutterDesktopEngine* FlutterDesktopEngineRef;

typedef struct {
  // Folder of the UI bundle's assets ("data\flutter_assets").
  const wchar_t* assets_path;
  // The ICU data file ("data\icudtl.dat").
  const wchar_t* icu_data_path;
  // The compiled UI ("data\app.so"). The stand-in engine plays it as a UI script;
  // the environment variable VEXA_UI_SCRIPT overrides it.
  const wchar_t* aot_library_path;
  // Entry point of the UI code; NULL for the default.
  const char* dart_entrypoint;
  int dart_entrypoint_argc;
  const char** dart_entrypoint_argv;
} FlutterDesktopEngineProperties;

typedef void (*VoidCallback)(void* user_data);

// ---- View controller -------------------------------------------------------------

// Creates a view of the given size (a child window to be parented by the host) and runs
// `engine` in it; the controller takes ownership of the engine. NULL on failure (the
// engine is then destroyed).
FLUTTER_EXPORT FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                                  FlutterDesktopEngineRef engine);

// Destroys the view and shuts the engine down.
FLUTTER_EXPORT void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller);

FLUTTER_EXPORT FlutterDesktopEngineRef
FlutterDesktopViewControllerGetEngine(FlutterDesktopViewControllerRef controller);
FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller);

// Schedules one frame to be drawn.
FLUTTER_EXPORT void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller);

// Offers a message of the host's top-level window to the engine and its plug-ins. True
// (with *result set) when one of them consumed it.
FLUTTER_EXPORT bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller,
                                                                         HWND hwnd, UINT message, WPARAM wparam,
                                                                         LPARAM lparam, LRESULT* result);

// ---- Engine ----------------------------------------------------------------------

// NULL when a path is missing.
FLUTTER_EXPORT FlutterDesktopEngineRef
FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* engine_properties);

// Shuts an engine down that no view controller owns. True on success.
FLUTTER_EXPORT bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine);

// Runs an engine without a view (no frames are drawn, so no UI script plays).
FLUTTER_EXPORT bool FlutterDesktopEngineRun(FlutterDesktopEngineRef engine, const char* entry_point);

FLUTTER_EXPORT void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine);

// The registrar of the named plug-in (created on first request, owned by the engine).
FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                                                                       const char* plugin_name);

FLUTTER_EXPORT FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine);

// `callback` runs once, on the UI thread, after the next frame is drawn.
FLUTTER_EXPORT void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine, VoidCallback callback,
                                                             void* user_data);

// ---- View ------------------------------------------------------------------------

FLUTTER_EXPORT HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

// ---- Process-wide ----------------------------------------------------------------

// Effective DPI of a monitor (96 when it cannot be read). Callable from any thread.
FLUTTER_EXPORT UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor);
// Effective DPI of a window (96 when it cannot be read). Callable from any thread.
FLUTTER_EXPORT UINT FlutterDesktopGetDpiForHWND(HWND hwnd);

// Makes the engine's output follow standard output and error after the host reopened
// them (for example on a newly attached console).
FLUTTER_EXPORT void FlutterDesktopResyncOutputStreams();

#if defined(__cplusplus)
}  // extern "C"
#endif

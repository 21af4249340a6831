#pragma once
// Export and import of the embedding's C API (nothing to do outside Windows, where only
// the portable parts are built).
#if !defined(_WIN32)
#define FLUTTER_EXPORT
#elif defined(FLUTTER_DESKTOP_LIBRARY)
#define FLUTTER_EXPORT __declspec(dllexport)
#else
#define FLUTTER_EXPORT __declspec(dllimport)
#endif

#pragma once
// The folder creation behind EnsureFolder on Windows (the CreateFolderFn contract of
// ensure_folder.h): CreateDirectoryW, and for a name that exists already, a look at what
// is there, since CreateDirectoryW reports a file of that name the same way as a folder.
// Allocates nothing (the crash line's folder is made through it).
#include <cstdint>

namespace vexa::host {

uint32_t CreateFolderWin(const wchar_t* folder);

}  // namespace vexa::host

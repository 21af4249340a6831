/*
 * Makes a folder and any missing parents without allocating. The path is copied once into a
 * FixedPath. Each ancestor is handed to the injected create function by writing a NUL where the
 * ancestor ends and restoring that character afterwards. EnsurePrefix tries the whole prefix
 * first. Only when creation reports a missing path does it recurse on the part before the last
 * separator and then retry. FolderOrParentIsLink cuts the path in the same way.
 */
#include "host/diagnostics/ensure_folder.h"

#include "host/diagnostics/log_paths.h"

namespace vexa::host {
namespace {

// An existing folder counts as done. CreateFolderWin reports a file standing in the way with a
// different code, so that case still fails.
bool Created(uint32_t error) { return error == 0 || error == kErrorAlreadyExists; }

// Creates text[0, length) (the buffer holds the whole folder; a NUL is put at `length`
// for the call and the character there restored afterwards).
uint32_t CreatePrefix(wchar_t* text, size_t length, const CreateFolderFn& create) {
  const wchar_t saved = text[length];
  text[length] = L'\0';
  const uint32_t error = create(text);
  text[length] = saved;
  return error;
}

uint32_t EnsurePrefix(wchar_t* text, size_t length, const CreateFolderFn& create) {
  uint32_t error = CreatePrefix(text, length, create);
  if (Created(error)) return 0;
  if (error != kErrorPathNotFound) return error;

  // Example: for C:\a\b with C:\a missing, the first try reports path-not-found and the cut lands
  // before \b. The recursion creates C:\a, then C:\a\b is tried again. No separator, or a cut at
  // 0, leaves no parent to create.
  size_t cut = LastSeparator(std::wstring_view(text, length));
  if (cut == std::wstring_view::npos || cut == 0) return kErrorBadPathname;
  if (uint32_t parent_error = EnsurePrefix(text, cut, create)) return parent_error;
  error = CreatePrefix(text, length, create);
  return Created(error) ? 0 : error;
}

}  // namespace

uint32_t EnsureFolder(std::wstring_view folder, const CreateFolderFn& create) {
  FixedPath buffer;
  if (!buffer.Assign(folder)) return kErrorFilenameTooLong;
  return EnsurePrefix(buffer.text, buffer.length, create);
}

uint32_t EnsureFolderOf(std::wstring_view file_path, const CreateFolderFn& create) {
  size_t cut = LastSeparator(file_path);
  if (cut == std::wstring_view::npos) return 0;
  if (cut == 0) return kErrorBadPathname;
  return EnsureFolder(file_path.substr(0, cut), create);
}

bool FolderOrParentIsLink(std::wstring_view file_path, const IsLinkFn& is_link) {
  FixedPath buffer;
  if (!buffer.Assign(file_path)) return false;
  size_t length = buffer.length;
  // The first cut drops the file name and tests its folder. The second cut tests the folder above
  // that.
  for (int level = 0; level < 2; ++level) {
    const size_t cut = LastSeparator(std::wstring_view(buffer.text, length));
    if (cut == std::wstring_view::npos || cut == 0) return false;
    length = cut;
    const wchar_t saved = buffer.text[length];
    buffer.text[length] = L'\0';
    const bool link = is_link(buffer.text);
    buffer.text[length] = saved;
    if (link) return true;
  }
  return false;
}

}  // namespace vexa::host

#include "host/diagnostics/ensure_folder.h"

#include "host/diagnostics/log_paths.h"

namespace vexa::host {
namespace {

bool Created(uint32_t error) { return error == 0 || error == kErrorAlreadyExists; }

}  // namespace

uint32_t EnsureFolder(std::wstring_view folder, const CreateFolderFn& create) {
  const std::wstring path(folder);
  uint32_t error = create(path);
  if (Created(error)) return 0;
  if (error != kErrorPathNotFound) return error;

  size_t cut = LastSeparator(folder);
  if (cut == std::wstring_view::npos || cut == 0) return kErrorBadPathname;
  if (uint32_t parent_error = EnsureFolder(folder.substr(0, cut), create)) return parent_error;
  error = create(path);
  return Created(error) ? 0 : error;
}

uint32_t EnsureFolderOf(std::wstring_view file_path, const CreateFolderFn& create) {
  size_t cut = LastSeparator(file_path);
  if (cut == std::wstring_view::npos) return 0;
  if (cut == 0) return kErrorBadPathname;
  return EnsureFolder(file_path.substr(0, cut), create);
}

}  // namespace vexa::host

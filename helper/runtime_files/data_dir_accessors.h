#pragma once
// The accessors that combine the build settings with the environment and the files of
// the service's data directory. Nothing is cached: every accessor reads the environment
// and the files again, so a change takes effect at the next supervisor tick.
//
// The data-directory files are written by a component that any local user can stand in
// for: they are read as regular disk files only (a link, pipe, device or anything else
// counts as absent, reported once per change through the reader's log), and the port
// file is read only up to a small size. A supervisor tick reads them once, through
// ReadDataDir(); the port, its address and the flags are that reading's fields.
#include <functional>
#include <string>

#include "helper/buildconfig/buildconfig.h"
#include "helper/runtime_files/data_dir.h"

namespace vexa::helper::runtime_files {

std::string DataDir();        // the service's data directory
std::string TunIPv4Prefix();  // first two dotted parts of WindowsTunIPv4, e.g. "172.31"

// The port file and the four flag files, each read once. A file that is not a disk file
// is reported through `log` (once per change of its kind).
DataDirReading ReadDataDir(const std::function<void(const std::string&)>& log);

}  // namespace vexa::helper::runtime_files

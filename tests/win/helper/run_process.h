#pragma once
// Runs a program to completion and collects its exit code and output (CRs removed).
#include <windows.h>

#include <string>

namespace vexa::helper::testing {

struct ProcessResult {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

ProcessResult RunProcess(const std::wstring& command_line);

// "Z:/a/b" (a build path given by CMake) as a Windows path with backslashes.
std::wstring WindowsPath(const char* path);

}  // namespace vexa::helper::testing

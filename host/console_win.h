#pragma once
// The process's console and working directory at start-up.

namespace vexa::host {

// Prints `text` and a LF to standard error and flushes it, if `text` is not null and
// the process has a standard-error handle. Writes nowhere when started without a console.
void ConsoleEcho(const char* text);

// With `own_console` a new console window is opened; otherwise the parent's console is
// attached if it has one. When that works, standard output and error are reopened on the
// console and the engine's output streams follow them.
void SetUpConsole(bool own_console);

// Makes the executable's folder the current directory. False when the executable path
// cannot be read (1 to 259 characters), holds no separator, or the change fails.
bool SetWorkingDirectoryToExecutableDir();

}  // namespace vexa::host

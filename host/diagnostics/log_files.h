#pragma once
// The host's log writers. Every line is appended (open, append, flush, close) to each of
// several log files and to the debugger output, so at least one copy survives.
//
//   LogBootstrap  untagged progress line, "vexaapp-bootstrap.log" targets; takes no lock,
//                 usable before InitCrashLogger.
//   LogNative     tagged line ("[native/<tag>]"), "vexaapp.log" targets, under the
//                 application-log lock.
//   LogCrash      a whole crash line (formatted by crash capture).
//   LogSehCode    "<context> SEH code=0x<code>" through LogNative with tag "core".
//   InitCrashLogger  creates the lock, resolves the targets, writes the start-up and
//                 log-targets lines and installs crash capture.
// A null argument writes nothing.

void InitCrashLogger();
void LogBootstrap(const char* message);
void LogNative(const char* tag, const char* message);
void LogCrash(const char* line);
void LogSehCode(const char* context, unsigned long code);

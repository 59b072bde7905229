#pragma once

namespace telvaron::periphery {

// What the process needs settled before it opens anything or starts a
// thread; both are called first thing in main().

// Opens each of standard input, output and error that is closed on
// /dev/null (input read-only, the others write-only), so that no file that
// the service opens later takes their numbers and receives console output.
void openClosedStandardStreams();

// Blocks SIGPIPE for the calling thread and so for every thread that it
// starts later: a write to a pipe or socket whose reader has gone then fails
// with EPIPE instead of ending the service, whichever writer it is (the
// console, the logger's error reports, the library's threads).
void blockSigpipe();

// std::system(command) with the signal mask that the process was started
// with, so that the shell and its programs do not inherit the blocked
// SIGPIPE. Call it on the main thread only: for the call's length that
// thread takes SIGPIPE again, and it writes nothing meanwhile.
int runShellCommand(const char* command);

} // namespace telvaron::periphery

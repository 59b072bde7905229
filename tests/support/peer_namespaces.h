#pragma once

namespace telvaron::test {

// Moves the calling process into mount and network namespaces of its own:
// empty tmpfs on /dev/shm and /var/log, and a loopback of its own. The
// service's fixed segment name, its log folder and the ports that a test
// listens on are then private to one test, and children inherit them. Call
// it before starting threads: only the calling thread moves. Needs root.
// `readOnlyLogs` mounts /var/log read-only, so no log file can be opened.
void enterPrivateNamespaces(bool readOnlyLogs = false);

// After enterPrivateNamespaces: a small /var/log filled to the last byte,
// where a log file can still be opened but every write to it fails with
// ENOSPC.
void fillLogFolder();

} // namespace telvaron::test

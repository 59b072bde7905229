#pragma once

namespace telvaron::test {

// Moves the calling process into a mount namespace of its own with empty
// tmpfs on /dev/shm and /var/log, so that the service's fixed segment name
// and its log folder are private to one test (children inherit them). Call it
// before starting threads: only the calling thread moves. Needs root.
// `readOnlyLogs` mounts /var/log read-only, so no log file can be opened.
void enterPrivateMounts(bool readOnlyLogs = false);

} // namespace telvaron::test

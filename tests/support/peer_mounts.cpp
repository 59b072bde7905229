/*
 * Isolates a test process's shared-memory and log folders by moving it into a new mount namespace
 * and mounting fresh tmpfs over both; each failing system call throws std::system_error carrying
 * errno.
 */
#include "tests/support/peer_mounts.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace telvaron::test {

namespace {

void check(int result, const std::string& what) {
    if (result != 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
}

void mountTmpfs(const char* target, unsigned long flags, const char* options) {
    check(mount("tmpfs", target, "tmpfs", flags, options), std::string("mount tmpfs on ") + target);
}

} // namespace

void enterPrivateMounts(bool readOnlyLogs) {
    check(unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)");
    // Nothing mounted here may leak back to the machine.
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
    // Mode 1777 lets any user create files there while removing only their own.
    mountTmpfs("/dev/shm", 0, "mode=1777");
    mountTmpfs("/var/log", readOnlyLogs ? MS_RDONLY : 0, "mode=1777");
}

} // namespace telvaron::test

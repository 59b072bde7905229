/*
 * Gives a test process private mount and network namespaces: fresh tmpfs on /dev/shm and /var/log,
 * and a loopback that has to be brought up, since a new network namespace starts with it down.
 * fillLogFolder stacks a small tmpfs over /var/log and fills it. Each failing call throws
 * std::system_error with errno.
 */
#include "tests/support/peer_namespaces.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

void bringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    check(fd < 0 ? -1 : 0, "socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so that setting UP and RUNNING keeps the others.
    int result = ioctl(fd, SIOCGIFFLAGS, &request);
    if (result == 0) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        result = ioctl(fd, SIOCSIFFLAGS, &request);
    }
    // errno is kept across close() so the error reported is the ioctl's.
    const int error = errno;
    close(fd);
    errno = error;
    check(result, "bring lo up");
}

} // namespace

void enterPrivateNamespaces(bool readOnlyLogs) {
    check(unshare(CLONE_NEWNS | CLONE_NEWNET), "unshare");
    // Nothing mounted here may leak back to the machine.
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
    mountTmpfs("/dev/shm", 0, "mode=1777");
    mountTmpfs("/var/log", readOnlyLogs ? MS_RDONLY : 0, "mode=1777");
    bringLoopbackUp();
}

void fillLogFolder() {
    // A new 256 KiB tmpfs goes over the earlier one; 4096-byte blocks are written and flushed one
    // at a time until one fails, after about 64 blocks.
    mountTmpfs("/var/log", 0, "mode=1777,size=256k");
    std::ofstream filler("/var/log/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
}

} // namespace telvaron::test

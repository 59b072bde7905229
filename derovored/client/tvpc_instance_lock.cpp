#include "derovored/client/tvpc_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace telvaron::periphery {

namespace {

// The shared-memory library adds the slash when the name lacks it.
std::string objectName(const std::string& segmentName) {
    return segmentName.rfind('/', 0) == 0 ? segmentName : "/" + segmentName;
}

// "MAJ:MIN:INODE", the device numbers in hex, compared by value.
bool sameObject(const std::string& tableKey, const struct stat& object) {
    unsigned int majorNumber = 0;
    unsigned int minorNumber = 0;
    unsigned long inode = 0;
    return std::sscanf(tableKey.c_str(), "%x:%x:%lu", &majorNumber, &minorNumber, &inode) == 3 &&
           majorNumber == major(object.st_dev) && minorNumber == minor(object.st_dev) &&
           inode == object.st_ino;
}

// The process that holds a whole-file lock on `object`, as /proc/locks shows
// it, for example "1: FLOCK  ADVISORY  WRITE 1234 00:1c:84 0 EOF"; a waiter's
// line has "->" in place of FLOCK. Nullopt when none is shown.
std::optional<long> flockHolder(const struct stat& object) {
    std::ifstream table("/proc/locks");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, key;
        long pid = 0;
        if (fields >> number >> kind >> mode >> access >> pid >> key && kind == "FLOCK" &&
            pid > 0 && sameObject(key, object)) {
            return pid;
        }
    }
    return std::nullopt;
}

std::string holderText(const std::optional<long>& pid) {
    return pid ? "process " + std::to_string(*pid) : "another process";
}

} // namespace

InstanceLock::InstanceLock(const std::string& segmentName)
    : m_SegmentName(segmentName), m_ObjectName(objectName(segmentName)) {
    // Read-only is enough to lock, and the object is never created here.
    m_Fd = shm_open(m_ObjectName.c_str(), O_RDONLY, 0);
    if (m_Fd < 0) {
        throw std::system_error(errno, std::generic_category());
    }
    int locked;
    do {
        locked = flock(m_Fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        return;
    }
    const int error = errno;
    std::optional<long> holder;
    if (error == EWOULDBLOCK) {
        struct stat object {};
        if (fstat(m_Fd, &object) == 0) {
            holder = flockHolder(object);
        }
    }
    close(m_Fd);
    if (error == EWOULDBLOCK) {
        throw std::runtime_error("the segment " + segmentName + " is locked by " +
                                 holderText(holder));
    }
    throw std::system_error(error, std::generic_category());
}

InstanceLock::~InstanceLock() {
    close(m_Fd);
}

InstanceLock::NameState InstanceLock::nameState() const noexcept {
    int error = 0;
    return lookUpName(error);
}

std::string InstanceLock::describe(NameState state) {
    switch (state) {
    case NameState::REMOVED:
        return "was removed";
    case NameState::MADE_ANEW:
        return "was made anew";
    case NameState::LOCKED:
        break;
    }
    return "";
}

void InstanceLock::requireNameStillLocked() const {
    int error = 0;
    const NameState state = lookUpName(error);
    if (error != 0) {
        throw std::system_error(error, std::generic_category());
    }
    if (state != NameState::LOCKED) {
        throw std::runtime_error("the segment " + m_SegmentName + " " + describe(state) +
                                 " during start-up");
    }
}

// The name resolved as the lock's own open resolved it. Numbers alone do not
// tell objects apart: /dev/shm reuses inode numbers once they wrap, so an
// object made anew may get the locked one's. A link count of 0 does: the
// locked object then has no name, and cannot get one back. It is read before
// the name is opened, so that whatever the open then finds is another object;
// a name made anew with the same number between the two reads shows on the
// next look-up.
InstanceLock::NameState InstanceLock::lookUpName(int& error) const noexcept {
    error = 0;
    struct stat locked {};
    if (fstat(m_Fd, &locked) != 0) {
        error = errno;
        return NameState::LOCKED;
    }
    const int named = shm_open(m_ObjectName.c_str(), O_RDONLY, 0);
    if (named < 0) {
        if (errno == ENOENT) {
            return NameState::REMOVED;
        }
        error = errno;
        return NameState::LOCKED;
    }
    struct stat now {};
    if (locked.st_nlink != 0 && fstat(named, &now) != 0) {
        error = errno;
    }
    close(named);
    if (error != 0) {
        return NameState::LOCKED;
    }
    const bool same =
        locked.st_nlink != 0 && now.st_dev == locked.st_dev && now.st_ino == locked.st_ino;
    return same ? NameState::LOCKED : NameState::MADE_ANEW;
}

} // namespace telvaron::periphery

#include "derovored/client/tvpc_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace telvaron::periphery {

namespace {

// The shared-memory library adds the slash when the name lacks it.
std::string objectName(const std::string& segmentName) {
    return segmentName.rfind('/', 0) == 0 ? segmentName : "/" + segmentName;
}

} // namespace

InstanceLock::InstanceLock(const std::string& segmentName) {
    // Read-only is enough to lock, and the object is never created here.
    m_fd = shm_open(objectName(segmentName).c_str(), O_RDONLY, 0);
    if (m_fd < 0) {
        throw std::system_error(errno, std::generic_category());
    }
    int locked;
    do {
        locked = flock(m_fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        return;
    }
    const int error = errno;
    close(m_fd);
    if (error == EWOULDBLOCK) {
        throw std::runtime_error("another service already serves the segment " + segmentName);
    }
    throw std::system_error(error, std::generic_category());
}

InstanceLock::~InstanceLock() {
    close(m_fd);
}

} // namespace telvaron::periphery

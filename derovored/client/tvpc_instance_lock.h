#pragma once

#include <string>

namespace telvaron::periphery {

// Makes this process the only service of a segment while the object lives:
// an exclusive lock on the segment's own shared-memory object. The lock goes
// with the object, not with a path of its own, so services in separate
// namespaces never meet, a segment made anew is free again, and the kernel
// lets go of it however the process ends.
class InstanceLock {
public:
    // Throws std::system_error with the system's text when the segment
    // cannot be opened (a missing one: "No such file or directory"), and
    // std::runtime_error when another process serves it. Nothing in the
    // segment is read or written.
    explicit InstanceLock(const std::string& segmentName);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace telvaron::periphery

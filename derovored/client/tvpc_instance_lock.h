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
    // std::runtime_error naming the holder when another process holds the
    // lock: anyone who may open the segment can. Nothing in the segment is
    // read or written.
    explicit InstanceLock(const std::string& segmentName);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Throws std::runtime_error unless the segment's name still leads to the
    // locked object. Called once the segment is mapped, it proves that the
    // mappings are of the locked object: while we hold that object open, it
    // cannot come back under the name after another one took its place.
    void requireNameStillLocked() const;

private:
    std::string m_segmentName;
    int m_fd = -1;
};

} // namespace telvaron::periphery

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

    // What the segment's name leads to now.
    enum class NameState { LOCKED, REMOVED, MADE_ANEW };

    // One look-up of the name; never throws, so that a running service may
    // ask on every pass. A look-up that fails for another cause than a
    // missing name tells nothing and gives LOCKED: a passing fault must not
    // end the service.
    NameState nameState() const noexcept;
    // "was removed" or "was made anew"; empty for LOCKED.
    static std::string describe(NameState state);

    // Throws std::runtime_error unless the segment's name still leads to the
    // locked object, and std::system_error when the look-up fails. Called
    // once the segment is mapped, it proves that the mappings are of the
    // locked object: while we hold that object open, it cannot come back
    // under the name after another one took its place.
    void requireNameStillLocked() const;

private:
    // As nameState(), with the cause of a failed look-up in `error` (0 when
    // none).
    NameState lookUpName(int& error) const noexcept;

    std::string m_SegmentName;
    // The name as shm_open takes it, made once: the check on every pass
    // allocates nothing.
    std::string m_ObjectName;
    int m_Fd = -1;
};

} // namespace telvaron::periphery

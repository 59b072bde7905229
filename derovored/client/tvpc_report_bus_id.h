#pragma once

#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/p_definitions.h"

#include <optional>
#include <string>

namespace telvaron::periphery {

using telvaron::derovored::SharedString;

// The DEVICE_ATTACHED report's "busid". Any process can rewrite a named
// object at any time, so once made it is never read through again. A process
// that looks it up under the segment's own lock finds it only with its whole
// value. It is taken away by what the service itself wrote, not by what the
// object says; a process that writes the mapping without that lock can still
// change the object, or the index that leads to it, between the service's
// check and its removal.
class ReportBusId {
public:
    // Makes "busid" holding `text`, in one step under the segment's own lock;
    // nullopt, with the library's warning, when the name is taken or the
    // segment has no room.
    static std::optional<ReportBusId> make(interproc::Communicator& writer,
                                           const std::string& text);

    // Where the object lies, to tell it from the peer's; never read through.
    const SharedString* address() const { return m_Object; }

    // Takes the name away, with the block of a long string's characters
    // while the string's header, as read under the segment's own lock, is
    // still the one written here; otherwise the name goes without it. A name
    // that is gone or leads to another object is left, and so is the block.
    // Both cases get an error line.
    void remove(interproc::Communicator& writer) const noexcept;

private:
    // The object's bytes, copied without reading them as a string.
    struct Bytes {
        alignas(SharedString) unsigned char bytes[sizeof(SharedString)];
    };

    ReportBusId(const SharedString* object, const Bytes& written, char* characters)
        : m_Object(object), m_Written(written), m_Characters(characters) {}

    static Bytes copyOf(const SharedString& object);

    const SharedString* m_Object;
    Bytes m_Written;
    // The block that holds the characters of a long string; null when they
    // lie in the object itself.
    char* m_Characters;
};

} // namespace telvaron::periphery

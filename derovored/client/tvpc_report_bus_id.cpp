#include "derovored/client/tvpc_report_bus_id.h"

#include "derovored/common/include/shm_names.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <exception>

namespace telvaron::periphery {

using derovored::SharedStringAlloc;
using derovored::USB_MEM_SHARED_BUSID_NAME;

std::optional<ReportBusId> ReportBusId::make(interproc::Communicator& writer,
                                             const std::string& text) {
    auto memory = writer();
    if (!memory || !writer.initialized()) {
        return std::nullopt;
    }
    std::optional<ReportBusId> made;
    try {
        // No process that takes the segment's own lock can find the object
        // before this step ends, so unless one writes the mapping without
        // that lock, what is copied here is what the service wrote.
        auto constructAndCopy = [&] {
            auto* object = memory->construct<SharedString>(USB_MEM_SHARED_BUSID_NAME.c_str())(
                text.c_str(), SharedStringAlloc(memory->get_segment_manager()));
            const auto* inside = reinterpret_cast<const char*>(object);
            char* characters = object->data();
            const bool own = characters >= inside && characters < inside + sizeof(SharedString);
            made = ReportBusId(object, copyOf(*object), own ? nullptr : characters);
        };
        memory->atomic_func(constructAndCopy);
    } catch (const interproc::interprocess_exception& e) {
        SPDLOG_WARN("bip exception: {}", e.what());
    }
    return made;
}

void ReportBusId::remove(interproc::Communicator& writer) const noexcept {
    auto memory = writer();
    if (!memory) {
        return;
    }
    try {
        bool found = false;
        bool intact = false;
        auto findAndRemove = [&] {
            const auto object = memory->find<SharedString>(USB_MEM_SHARED_BUSID_NAME.c_str());
            found = object.first == m_Object && object.second == 1;
            if (!found) {
                return;
            }
            intact = std::memcmp(copyOf(*m_Object).bytes, m_Written.bytes, sizeof m_Written) == 0;
            // Taken away as plain bytes: the string's destructor would free
            // whatever block its header names now. The look-up above holds
            // the name only for processes that take the same lock: the
            // characters stay unless the name really went.
            found = memory->destroy<Bytes>(USB_MEM_SHARED_BUSID_NAME.c_str());
            if (found && intact && m_Characters) {
                memory->deallocate(m_Characters);
            }
        };
        memory->atomic_func(findAndRemove);
        if (!found) {
            SPDLOG_ERROR(
                "the report's '{}' was removed or replaced by another process; left as it is",
                USB_MEM_SHARED_BUSID_NAME);
        } else if (!intact) {
            SPDLOG_ERROR("the report's '{}' was rewritten by another process; removed without "
                         "reading it",
                         USB_MEM_SHARED_BUSID_NAME);
        }
    } catch (const std::exception& e) {
        SPDLOG_ERROR("failed to remove '{}', error: {}", USB_MEM_SHARED_BUSID_NAME, e.what());
    }
}

ReportBusId::Bytes ReportBusId::copyOf(const SharedString& object) {
    // Another process may write these bytes meanwhile: they are copied as
    // bytes and only compared, never read as a string.
    Bytes copy{};
    std::memcpy(copy.bytes, static_cast<const void*>(&object), sizeof copy.bytes);
    return copy;
}

} // namespace telvaron::periphery

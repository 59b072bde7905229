#include "derovored/client/tvpc_device_list_object.h"

#include "derovored/common/include/shm_names.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <utility>

namespace telvaron::periphery {

using derovored::SharedUSBDevice;
using derovored::USB_MEM_SHARED_DEV_NAME;
using derovored::USBDeviceVecAlloc;
namespace bip = boost::interprocess;

namespace {

using SegmentManager = bip::managed_shared_memory::segment_manager;

// An unnamed list of the service's own, destroyed with what it holds unless
// its contents have moved on.
struct UnnamedListDeleter {
    SegmentManager* manager;
    void operator()(SharedUSBDeviceVector* list) const noexcept { manager->destroy_ptr(list); }
};
using UnnamedList = std::unique_ptr<SharedUSBDeviceVector, UnnamedListDeleter>;

UnnamedList makeUnnamedList(SegmentManager* manager) {
    try {
        return UnnamedList(manager->construct<SharedUSBDeviceVector>(bip::anonymous_instance)(
                               USBDeviceVecAlloc(manager)),
                           UnnamedListDeleter{manager});
    } catch (const interproc::interprocess_exception& e) {
        SPDLOG_WARN("bip exception: {}", e.what());
    }
    return UnnamedList(nullptr, UnnamedListDeleter{manager});
}

} // namespace

SharedUSBDeviceVector* publishDeviceList(interproc::Communicator& writer,
                                         const std::vector<USBDevice>& devices) {
    auto memory = writer();
    if (!memory || !writer.initialized()) {
        return nullptr;
    }
    auto* manager = memory->get_segment_manager();
    auto list = makeUnnamedList(manager);
    if (!list) {
        return nullptr;
    }
    list->reserve(devices.size());
    for (const auto& device : devices) {
        list->emplace_back(manager, device);
    }
    // The named vector takes over the records' block as it is; the unnamed
    // one is left empty.
    return writer.construct<SharedUSBDeviceVector>(USB_MEM_SHARED_DEV_NAME, std::move(*list));
}

} // namespace telvaron::periphery

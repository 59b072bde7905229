#pragma once

#include "derovored/usbip/usbdevice.h"

#include <boost/container/string.hpp>
#include <boost/container/vector.hpp>
#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace telvaron::derovored {

using managed_shared_memory = boost::interprocess::managed_shared_memory;

using SharedStringAlloc =
    boost::interprocess::allocator<char, managed_shared_memory::segment_manager>;
using SharedString =
    boost::container::basic_string<char, std::char_traits<char>, SharedStringAlloc>;

struct SharedUSBDevice;
using USBDeviceVecAlloc =
    boost::interprocess::allocator<SharedUSBDevice, managed_shared_memory::segment_manager>;

// The segment's copy of one USBDevice, read by the peer in its own mapping.
struct SharedUSBDevice {
    // The strings are taken up to their first NUL, as the peer reads them.
    SharedUSBDevice(managed_shared_memory::segment_manager* mshm, const USBDevice& device)
        : busId(device.busId.c_str(), SharedStringAlloc(mshm)),
          productName(device.productName.c_str(), SharedStringAlloc(mshm)),
          vendorId(device.vendorId), productId(device.productId), deviceClass(device.deviceClass) {}

    // Back to a process-local record.
    USBDevice operator()() const {
        return USBDevice{std::string(busId.begin(), busId.end()),
                         std::string(productName.begin(), productName.end()), vendorId, productId,
                         deviceClass};
    }

    SharedString busId;
    SharedString productName;
    uint16_t vendorId;
    uint16_t productId;
    uint8_t deviceClass;
};

using SharedUSBDeviceVector = boost::container::vector<SharedUSBDevice, USBDeviceVecAlloc>;

// The peer maps the same records: their layout must not move.
static_assert(sizeof(SharedString) == 32, "shared string layout");
static_assert(sizeof(SharedUSBDevice) == 72, "shared device record size");
static_assert(alignof(SharedUSBDevice) == 8, "shared device record alignment");
static_assert(sizeof(SharedUSBDeviceVector) == 32, "shared device vector layout");
// The record is not standard-layout (the strings have bases), but has no virtual
// base either, so its offsets are well defined on GCC and Clang.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(SharedUSBDevice, busId) == 0, "busId offset");
static_assert(offsetof(SharedUSBDevice, productName) == 32, "productName offset");
static_assert(offsetof(SharedUSBDevice, vendorId) == 64, "vendorId offset");
static_assert(offsetof(SharedUSBDevice, productId) == 66, "productId offset");
static_assert(offsetof(SharedUSBDevice, deviceClass) == 68, "deviceClass offset");
#pragma GCC diagnostic pop

} // namespace telvaron::derovored

#pragma once

#include <cstdint>
#include <string>

namespace telvaron::derovored {

// One local USB device as the engine lists it.
struct USBDevice {
    std::string busId;
    std::string productName;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t deviceClass = 0;
};

} // namespace telvaron::derovored

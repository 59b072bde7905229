// The importing side of the engine: import over the listening road's last connection,
// detach a vhci port.
#include "derovored/usbip/usbip.h"

#include <string>

#include "derovored/usbip/backend/linux/usbip_attach.h"
#include "derovored/usbip/backend/linux/usbip_detach.h"

namespace telvaron::periphery {

std::pair<int, unsigned short> USBip::attach(char* busid) {
    int port = 0;
    const int result = attach_device(acceptedConnection(), busid, &port);
    return {result, static_cast<unsigned short>(port)};
}

std::pair<int, unsigned short> USBip::attach(std::string& busid) {
    return attach(busid.data());
}

std::pair<int, unsigned short> USBip::attach(USBDevice& device) {
    return attach(device.busId);
}

int USBip::detach(uint16_t port) {
    std::string text = std::to_string(port);
    return detach_port(text.data());
}

} // namespace telvaron::periphery

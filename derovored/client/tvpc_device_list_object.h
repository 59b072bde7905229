#pragma once

#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/p_definitions.h"
#include "derovored/usbip/usbdevice.h"

#include <vector>

namespace telvaron::periphery {

using telvaron::derovored::SharedUSBDeviceVector;
using telvaron::derovored::USBDevice;

// Makes "usb-flash-devices" holding one record per device, in their order.
// The list is filled where no other process can find it and takes its name
// only when it is whole, so nothing the service writes or frees is steered by
// a header that another process could have rewritten meanwhile. Null, with
// the library's warning, when the name is taken or there is no room for the
// vector; the library's exception when there is no room for its records, and
// then nothing is left behind.
SharedUSBDeviceVector* publishDeviceList(interproc::Communicator& writer,
                                         const std::vector<USBDevice>& devices);

} // namespace telvaron::periphery

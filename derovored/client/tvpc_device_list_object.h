#pragma once

#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/p_definitions.h"
#include "derovored/usbip/usbdevice.h"

#include <vector>

namespace telvaron::periphery {

using telvaron::derovored::SharedUSBDeviceVector;
using telvaron::derovored::USBDevice;

// Makes "usb-flash-devices" holding one record per device, in their order.
// The list is filled while it has no name and takes its name, under the
// segment's own lock, only when it is whole: a process that looks it up under
// that lock never sees it part-filled, and none that finds objects by name can
// rewrite the header that steers what the service writes and frees meanwhile;
// one that writes the mapping's bytes directly still can. Null, with
// the library's warning, when the name is taken or there is no room for the
// vector; the library's exception when there is no room for its records, and
// then nothing is left behind.
SharedUSBDeviceVector* publishDeviceList(interproc::Communicator& writer,
                                         const std::vector<USBDevice>& devices);

} // namespace telvaron::periphery

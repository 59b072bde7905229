#pragma once

// A device-list reply read byte by byte at the offsets of the wire format,
// apart from the engine's own reading code, so that a mistake that both ends
// of the real-kernel test share still shows.

#include <string>
#include <vector>

#include "tests/support/test_importer.h"

namespace telvaron::test {

// Sends a device-list request on `connection` and reads the reply to its end:
// one line per device, its fields as "NAME=VALUE" separated by spaces (IDs,
// bcdDevice and classes in hexadecimal, other numbers in decimal), each
// interface record as "interfaceN=CLASS/SUBCLASS/PROTOCOL". Throws
// std::runtime_error for a reply that is cut short, carries an unexpected
// header, or is followed by more bytes.
std::vector<std::string> requestDeviceList(PeerConnection& connection);

} // namespace telvaron::test

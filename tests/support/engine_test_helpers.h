#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "derovored/usbip/usbdevice.h"
#include "tests/support/log_capture.h"

namespace telvaron::test {

// True once `condition` holds, false when it still does not after `limit`.
// For events that another thread brings about; never a measure of time.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

// True once some record's message starts with `prefix`.
bool eventuallyLogged(const LogCapture& logs, const std::string& prefix);

// The base name of the source file of the first record whose message starts
// with `prefix`: empty for a line logged without a location, "<none>" when no
// such record exists.
std::string sourceFileOf(const LogCapture& logs, const std::string& prefix);

// The bus IDs of the devices, in order.
std::vector<std::string> busIdsOf(const std::vector<derovored::USBDevice>& devices);

} // namespace telvaron::test

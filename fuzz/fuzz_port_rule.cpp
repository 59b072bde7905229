// needs: derovored/usbip/backend/linux/usbip_network.cpp
// The port text of the USB/IP port setting: accepted only as a whole
// unsigned decimal number up to 65535, and a refused text changes nothing.
#include "derovored/usbip/backend/linux/usbip_network.h"
#include "fuzz/support/fuzz_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace telvaron::fuzz;

namespace {

// The value that the rule accepts for `text`, or -1 for a refusal.
long acceptedPort(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(start, &end, 10);
    if (end == start || *end != '\0' || errno == ERANGE || value > 65535) {
        return -1;
    }
    return static_cast<long>(value);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str(); // the rule sees a C text: up to the first NUL

    const int portBefore = usbip_port;
    const std::string stringBefore = usbip_port_string;
    usbip_setup_port_number(text.c_str());

    long accepted = acceptedPort(text);
    if (accepted < 0) {
        require(usbip_port == portBefore, "a refused text keeps the port");
        require(stringBefore == usbip_port_string, "a refused text keeps the port text");
    } else {
        require(usbip_port == accepted, "the accepted value is the port");
        require(text == usbip_port_string, "the accepted text is kept as given");
    }
    return 0;
}

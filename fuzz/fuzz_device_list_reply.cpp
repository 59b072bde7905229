// needs: derovored/usbip/backend/linux/usbip_list.cpp
// derovored/usbip/backend/linux/usbip_network.cpp The requesting side of a device list reading
// whatever a remote exporting side sends back: the input is the remote's whole answer on a loopback
// connection. Every device reported must carry texts that end in time.
#include "derovored/usbip/backend/linux/usbip_list.h"
#include "derovored/usbip/backend/linux/usbip_network.h"
#include "fuzz/support/fuzz_support.h"

#include <cstring>
#include <string>

using namespace telvaron::fuzz;

namespace {

LoopbackRemote* remote = nullptr;
char host[] = "127.0.0.1";

void checkDevice(void* arg, const char* busid, uint16_t, uint16_t, const char* productName) {
    ++*static_cast<size_t*>(arg);
    require(strnlen(busid, 33) <= 32, "a reported bus ID holds at most 32 characters");
    require(strnlen(productName, 100) < 100, "a product text fits its 100 bytes");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceOutput();
    remote = new LoopbackRemote();
    usbip_setup_port_number(std::to_string(remote->port()).c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    remote->answerNext(data, size);
    size_t reported = 0;
    list_exported_devices(host, checkDevice, &reported);
    require(remote->finish(), "the request reached the remote");
    return 0;
}

// needs: derovored/usbip/backend/linux/usbip_attach.cpp
// derovored/usbip/backend/linux/vhci_driver.cpp The import reply as the importing side reads it, up
// to where it would open the vhci driver: the first input bytes are the requested bus ID, the rest
// is the remote's answer. The run sits in an empty sysfs testbed, so the
// driver never opens and nothing is attached on the machine.
#include "derovored/usbip/backend/linux/usbip_attach.h"
#include "fuzz/support/fuzz_support.h"

#include <umockdev.h>

using namespace telvaron::fuzz;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    runUnderUmockdev(argc, argv);
    silenceOutput();
    // Kept for the whole run: /sys is this empty folder from now on.
    static UMockdevTestbed* testbed = umockdev_testbed_new();
    (void)testbed;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputCursor input(data, size);
    std::string busid = input.text(40);
    Connection connection(input.rest(), input.restSize());
    int port = -1;
    require(attach_device(connection.fd(), busid.data(), &port) == -1,
            "no import succeeds without a vhci driver");
    return 0;
}

// needs: derovored/usbip/backend/linux/vhci_driver.cpp tests/support/sysfs_fixture.cpp
// The vhci driver's status-line parser: the input becomes the "nports" and
// the "status" texts of a fake vhci_hcd with two controllers, and the driver
// is opened (which parses every status line), asked for a free port, and
// closed again.
//
// Input: a speed byte, a length byte and that many bytes of "nports", then
// the "status" text of controller 0, and after a 0xff byte that of
// controller 1.
#include "derovored/usbip/backend/linux/vhci_driver.h"
#include "fuzz/support/fuzz_support.h"
#include "tests/support/sysfs_fixture.h"

#include <algorithm>
#include <string>

using namespace telvaron::fuzz;
using telvaron::test::SysfsFixture;
using telvaron::test::UsbDeviceSpec;

namespace {

constexpr char CONTROLLER_0[] = "/sys/devices/platform/vhci_hcd.0";
SysfsFixture* sysfs = nullptr;

void addControllers(SysfsFixture& fixture) {
    for (const char* name : {"vhci_hcd.0", "vhci_hcd.1"}) {
        fixture.addRecord(std::string("P: /devices/platform/") + name +
                          "\nE: SUBSYSTEM=platform\nE: DRIVER=vhci_hcd\nA: nports=8\n"
                          "A: status=\nA: status.1=\n\n");
    }
    // The local device that stands for an import on a port in use.
    fixture.addDevice(UsbDeviceSpec("3-1").ids(0x0781, 0x5567).interface(8, 6, 0x50));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    runUnderUmockdev(argc, argv);
    silenceOutput();
    sysfs = new SysfsFixture();
    addControllers(*sysfs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputCursor input(data, size);
    uint32_t speed = input.byte() % 8;
    std::string nports = input.text(8);
    std::string rest(reinterpret_cast<const char*>(input.rest()), input.restSize());
    size_t split = std::min(rest.find('\xff'), rest.size());
    sysfs->write(std::string(CONTROLLER_0) + "/nports", nports);
    sysfs->write(std::string(CONTROLLER_0) + "/status", rest.substr(0, split));
    sysfs->write(std::string(CONTROLLER_0) + "/status.1",
                 split < rest.size() ? rest.substr(split + 1) : std::string());

    if (usbip_vhci_driver_open() == 0) {
        int port = usbip_vhci_get_free_port(speed);
        require(port < vhci_driver->nports, "a free port lies inside the controller's ports");
        usbip_vhci_driver_close();
    }
    require(vhci_driver == nullptr, "the driver is closed after every run");
    return 0;
}

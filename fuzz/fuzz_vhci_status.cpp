// needs: derovored/usbip/backend/linux/vhci_driver.cpp tests/support/vhci_fixture.cpp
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
#include "tests/support/vhci_fixture.h"

#include <algorithm>
#include <string>

using namespace telvaron::fuzz;
using telvaron::test::FakeUsbDevice;
using telvaron::test::SysfsFixture;
using telvaron::test::VhciFixture;

namespace {

VhciFixture* vhci = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    runUnderUmockdev(argc, argv);
    silenceOutput();
    static SysfsFixture sysfs;
    vhci = new VhciFixture(sysfs, "8", {"", ""});
    // The local device that stands for an import on a port in use.
    vhci->addImportedDevice(FakeUsbDevice("3-1").ids(0x0781, 0x5567).interface(8, 6, 0x50));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputCursor input(data, size);
    uint32_t speed = input.byte() % 8;
    std::string nports = input.text(8);
    std::string rest(reinterpret_cast<const char*>(input.rest()), input.restSize());
    size_t split = std::min(rest.find('\xff'), rest.size());
    vhci->sysfs().write(VhciFixture::file("nports"), nports);
    vhci->setStatus(0, rest.substr(0, split));
    vhci->setStatus(1, split < rest.size() ? rest.substr(split + 1) : std::string());

    if (usbip_vhci_driver_open() == 0) {
        int port = usbip_vhci_get_free_port(speed);
        require(port < vhci_driver->nports, "a free port lies inside the controller's ports");
        usbip_vhci_driver_close();
    }
    require(vhci_driver == nullptr, "the driver is closed after every run");
    return 0;
}

// needs: derovored/usbip/backend/linux/usbip_bind.cpp
// derovored/usbip/backend/linux/usbip_unbind.cpp tests/support/sysfs_fixture.cpp The bus ID that
// the peer writes into the segment's "busid", as binding and unbinding receive it (the text up to
// its first NUL), over a fake sysfs with a bindable device, a device held by usbip-host and a hub.
// Only the names of those devices may ever succeed.
#include "derovored/usbip/backend/linux/usbip_bind.h"
#include "derovored/usbip/backend/linux/usbip_unbind.h"
#include "fuzz/support/fuzz_support.h"
#include "tests/support/sysfs_fixture.h"

#include <string>

using namespace telvaron::fuzz;
using telvaron::test::FakeUsbDevice;
using telvaron::test::SysfsFixture;

namespace {

constexpr char BINDABLE[] = "1-1";
constexpr char HELD[] = "1-2";

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    runUnderUmockdev(argc, argv);
    silenceOutput();
    static SysfsFixture sysfs;
    sysfs.addDevice(
        FakeUsbDevice(BINDABLE).ids(0x0781, 0x5567).interface(8, 6, 0x50, "usb-storage"));
    sysfs.addDevice(FakeUsbDevice(HELD).ids(0x046d, 0xc52b).interface(3, 1, 2).boundToUsbipHost(1));
    sysfs.addDevice(FakeUsbDevice::hub("1-3"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string busid(reinterpret_cast<const char*>(data), size);
    busid = busid.c_str();
    if (bind_device(busid.c_str()) == 0) {
        require(busid == BINDABLE, "only the bindable device binds");
    }
    if (unbind_device(busid.data()) == 0) {
        require(busid == HELD, "only the device held by usbip-host unbinds");
    }
    return 0;
}

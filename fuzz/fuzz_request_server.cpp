// needs: derovored/usbip/backend/linux/usbipd.cpp tests/support/sysfs_fixture.cpp
// The request server fed one connection's bytes (header, request body and
// anything after) with recv_pdu, over a fake sysfs that holds devices bound
// to usbip-host: one available, one in use, one in error, and one device
// held by another driver.
#include "derovored/usbip/backend/linux/usbip_common.h"
#include "derovored/usbip/backend/linux/usbip_network.h"
#include "derovored/usbip/backend/linux/usbipd.h"
#include "fuzz/support/fuzz_support.h"
#include "tests/support/sysfs_fixture.h"

#include <cstring>

using namespace telvaron::fuzz;
using telvaron::test::FakeUsbDevice;
using telvaron::test::SysfsFixture;

namespace {

constexpr char USB_IDS[] = "/usr/share/misc/usb.ids";

void addDevices(SysfsFixture& sysfs) {
    sysfs.addDevice(
        FakeUsbDevice("1-1").ids(0x0781, 0x5567).interface(8, 6, 0x50).boundToUsbipHost(1));
    sysfs.addDevice(FakeUsbDevice("1-2")
                        .ids(0x046d, 0xc52b)
                        .interface(3, 1, 1)
                        .interface(3, 1, 2)
                        .interface(3, 0, 0)
                        .boundToUsbipHost(2));
    sysfs.addDevice(FakeUsbDevice("1-3").ids(0x1234, 0x5678).boundToUsbipHost(3));
    sysfs.addDevice(FakeUsbDevice("2-1").ids(0x0627, 0x0001).interface(3, 1, 2, "usbhid"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    runUnderUmockdev(argc, argv);
    silenceOutput();
    static SysfsFixture sysfs;
    addDevices(sysfs);
    usbip_names_init(const_cast<char*>(USB_IDS));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Connection connection(data, size);
    char busid[SYSFS_BUS_ID_SIZE];
    std::memset(busid, 0x5a, sizeof(busid));
    int code = -1;
    int result = recv_pdu(connection.fd(), busid, sizeof(busid), &code);
    if (result == 0) {
        require(code == OP_REQ_DEVLIST || code == OP_REQ_IMPORT, "only the two requests succeed");
    }
    if (result == 0 && code == OP_REQ_IMPORT) {
        require(std::strcmp(busid, "1-1") == 0, "only the available device is imported");
    }
    return 0;
}

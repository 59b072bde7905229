// The engine's importing side: attach in its three forms and detach by port number.
#include "derovored/usbip/usbip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "derovored/usbip/backend/linux/vhci_driver.h"
#include "tests/support/vhci_fixture.h"

namespace telvaron::test {
namespace {

using periphery::USBip;
using telvaron::derovored::USBDevice;

// Computed once when the binary loads; each test is skipped when it is false, because attach keeps
// its connection records under /var/run.
const bool VAR_RUN_PRIVATE = isolateVarRun();

class ImportFacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!VAR_RUN_PRIVATE)
            GTEST_SKIP() << "no private /var/run for connection records";
        // Removes the vhci connection records left by earlier tests, so each test starts with
        // none.
        clearVhciRecords();
    }

    SysfsFixture m_sysfs;
    LogCapture m_logs;
    USBip m_usbip;
};

struct AttachForm {
    const char* name;
    // Calls one attach overload and returns its (rc, port) pair.
    std::function<std::pair<int, unsigned short>(USBip&)> call;
};

// gtest prints a parameter through PrintTo; printing only the name keeps the std::function out of
// test output.
void PrintTo(const AttachForm& c, std::ostream* os) {
    *os << c.name;
}

class AttachFormTest : public ImportFacadeTest, public ::testing::WithParamInterface<AttachForm> {};

// The same bus id goes through the char array, std::string and USBDevice overloads, so all three
// must fail in the same way.
const AttachForm ATTACH_FORMS[] = {
    {"Text",
     [](USBip& usbip) {
         char busid[] = "1-1";
         return usbip.attach(busid);
     }},
    {"String",
     [](USBip& usbip) {
         std::string busid = "1-1";
         return usbip.attach(busid);
     }},
    {"Device",
     [](USBip& usbip) {
         USBDevice device;
         device.busId = "1-1";
         return usbip.attach(device);
     }},
};

// A fresh engine has accepted no connection to import over.
TEST_P(AttachFormTest, WithoutAcceptedConnectionFails) {
    const auto [rc, port] = GetParam().call(m_usbip);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(port, 0);
    // Exactly one error line is logged, so the attempt stops at the connection step.
    EXPECT_EQ(errorsOf(m_logs), std::vector<std::string>{"tcp connect"});
}

INSTANTIATE_TEST_SUITE_P(Import, AttachFormTest, ::testing::ValuesIn(ATTACH_FORMS),
                         [](const auto& info) { return std::string(info.param.name); });

// detachWrite is the text the fixture saw written to the vhci detach file, and errors are the
// expected error log lines.
struct DetachCase {
    const char* name;
    uint16_t port;
    int result;
    std::string detachWrite;
    std::vector<std::string> errors;
};

void PrintTo(const DetachCase& c, std::ostream* os) {
    *os << c.name;
}

class DetachByNumberTest : public ImportFacadeTest,
                           public ::testing::WithParamInterface<DetachCase> {};

const DetachCase DETACH_CASES[] = {
    {"UsedPort", 1, 0, "1", {}},
    {"FreePort", 0, 0, "", {}},
    {"UnknownPort", 9, -1, "", {"Invalid port 9 > maxports 2"}},
    // The backend takes the low 8 bits of the number: 257 is port 1.
    {"NumberBeyond8Bits", 257, 0, "1", {}},
    {"LargestNumber", 65535, -1, "", {"Invalid port 65535 > maxports 2"}},
};

TEST_P(DetachByNumberTest, DetachesThroughTheBackend) {
    const auto& c = GetParam();
    // Two ports, where port 1 is used by 3-1 and port 0 is free; the count of two gives the
    // "maxports 2" in the expected messages.
    auto ports = vhciFreePorts(0, 2);
    ports[1].status = VDEV_ST_USED;
    ports[1].lbusid = "3-1";
    VhciFixture vhci(m_sysfs, "2", {vhciStatusText(ports)});
    vhci.addImportedDevice(FakeUsbDevice("3-1").devpath("/devices/platform/vhci_hcd.0/usb3/3-1"));

    // Detaching free port 0 succeeds without a write, while port 9 lies beyond both ports and
    // fails with a logged error.
    EXPECT_EQ(m_usbip.detach(c.port), c.result);
    EXPECT_EQ(vhci.detachWritten(), c.detachWrite);
    EXPECT_EQ(errorsOf(m_logs), c.errors);
}

INSTANTIATE_TEST_SUITE_P(Import, DetachByNumberTest, ::testing::ValuesIn(DETACH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace telvaron::test

// The engine's bind and unbind forms over a fake sysfs.
#include "derovored/usbip/usbip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/engine_test_helpers.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysfs_fixture.h"

namespace telvaron::test {
namespace {

using periphery::USBip;
using telvaron::derovored::USBDevice;

// A device with only its bus ID set; the other fields are empty or zero.
USBDevice device(const std::string& busId) {
    return USBDevice{busId, "", 0, 0, 0};
}

class BindingFormsTest : public ::testing::Test {
protected:
    // The "usb" driver exists before any device is added.
    BindingFormsTest() { m_sysfs.addDriver("usb"); }

    LogCapture m_logs;
    SysfsFixture m_sysfs;
    // Declared last, the engine is destroyed first, before the sysfs fixture and the log capture.
    USBip m_engine;
};

TEST_F(BindingFormsTest, BindFormsReadTheBusIdUpToItsEnd) {
    m_sysfs.addDevice(FakeUsbDevice("1-1"));
    const std::string text = "1-1.5";
    // A view that stops before the text does: only its own characters count.
    EXPECT_EQ(m_engine.bind(std::string_view(text).substr(0, 3)), 0);
    EXPECT_EQ(m_sysfs.read(SysfsFixture::usbipHostFile("bind")), "1-1");

    m_sysfs.addDevice(FakeUsbDevice("1-2"));
    // A record's bus ID counts up to its first NUL.
    EXPECT_EQ(m_engine.bind(device(std::string("1-2\0junk", 8))), 0);
    // A bus ID with no device in sysfs is refused with -1.
    EXPECT_EQ(m_engine.bind(device("9-9")), -1);
}

TEST_F(BindingFormsTest, VectorFormsSumTheResultsAndKeepTheDevicesThatWorked) {
    m_sysfs.addDevice(FakeUsbDevice("1-1"));
    m_sysfs.addDevice(FakeUsbDevice("1-3"));
    const std::vector<USBDevice> devices{device("1-1"), device("1-2"), device("1-3")};

    // Results are summed, so the single missing device gives -1, and the devices that bound are
    // returned in their order.
    const auto [bound, boundDevices] = m_engine.bind(devices);
    EXPECT_EQ(bound, -1);
    EXPECT_EQ(busIdsOf(boundDevices), (std::vector<std::string>{"1-1", "1-3"}));

    // Unbinding needs the devices held by usbip-host.
    m_sysfs.setDriver("1-1", "usbip-host");
    m_sysfs.setDriver("1-3", "usbip-host");
    std::vector<USBDevice> toUnbind{device("1-1"), device("1-2"), device("1-3"), device("7-7")};
    const auto [unbound, unboundDevices] = m_engine.unbind(toUnbind);
    // Two devices fail, 1-2 and 7-7, so the sum is -2.
    EXPECT_EQ(unbound, -2);
    EXPECT_EQ(busIdsOf(unboundDevices), (std::vector<std::string>{"1-1", "1-3"}));

    std::vector<USBDevice> none;
    // Empty lists give 0 and keep nothing, for both forms.
    for (const auto& [result, kept] : {m_engine.bind(none), m_engine.unbind(none)}) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(kept.empty());
    }
}

TEST_F(BindingFormsTest, ForcedUnbindDoesWhatAPlainOneDoes) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        // Each round adds its own device, so the second round does not depend on the first one's
        // unbind.
        m_sysfs.addDevice(FakeUsbDevice(force ? "1-2" : "1-1").boundToUsbipHost());
        USBDevice held = device(force ? "1-2" : "1-1");
        USBDevice unknown = device("8-8");
        EXPECT_EQ(m_engine.unbind(held, force), 0);
        EXPECT_EQ(m_engine.unbind(unknown, force), -1);
        std::string busid = held.busId;
        // The char* form of the same bus ID also returns 0 after the device was just unbound.
        EXPECT_EQ(m_engine.unbind(busid.data(), force), 0);
    }
}

} // namespace
} // namespace telvaron::test

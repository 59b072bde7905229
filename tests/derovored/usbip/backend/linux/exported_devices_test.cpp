// The list of devices bound to usbip-host, read from a fake sysfs, and the
// export of a socket through usbip_sockfd.
#include "derovored/usbip/backend/linux/sysfs_utils.h"
#include "derovored/usbip/backend/linux/usbip_host_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysfs_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace telvaron::test {
namespace {

// Each test fills a fake sysfs tree and captures log lines. TearDown runs before the members are
// destroyed, so host_driver is closed while the fake tree still exists.
class ExportedDevicesTest : public ::testing::Test {
protected:
    void TearDown() override { usbip_generic_driver_close(&host_driver); }

    // Opens the driver and gives the records in list order.
    std::vector<usbip_exported_device*> openList() {
        EXPECT_EQ(host_driver.ops.open(&host_driver), 0);
        std::vector<usbip_exported_device*> out;
        // Indices are walked from 0 until null is returned. The count must then equal ndevs, so a
        // gap or a stale count shows as a mismatch.
        for (int i = 0; usbip_exported_device* edev = usbip_generic_get_device(&host_driver, i);
             ++i)
            out.push_back(edev);
        EXPECT_EQ(host_driver.ndevs, static_cast<int>(out.size()));
        return out;
    }

    usbip_exported_device* openSingle() {
        auto list = openList();
        // A list that is not exactly one record adds a failure but still returns its first record,
        // or null when it is empty. Callers guard the null with ASSERT_NE.
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? nullptr : list.front();
    }

    SysfsFixture m_sysfs;
    LogCapture m_logs;
};

TEST_F(ExportedDevicesTest, OnlyDevicesBoundToUsbipHostNewestFirst) {
    // Device 1-2 is not bound to usbip-host, and 2-1 has an empty driver even though it has a
    // status file. Only 1-1 and 1-3 are listed, the last one added first.
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost().interface(8, 6, 80));
    m_sysfs.addDevice(FakeUsbDevice("1-2").interface(3));
    m_sysfs.addDevice(FakeUsbDevice("1-3").boundToUsbipHost().interface(3));
    m_sysfs.addDevice(FakeUsbDevice("2-1").driver("").usbipStatus(1));

    auto list = openList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0]->udev.busid, "1-3");
    EXPECT_STREQ(list[1]->udev.busid, "1-1");
    EXPECT_EQ(usbip_generic_get_device(&host_driver, 2), nullptr);
}

TEST_F(ExportedDevicesTest, RecordHoldsTheDeviceAttributes) {
    m_sysfs.addDevice(FakeUsbDevice("3-2")
                          .boundToUsbipHost()
                          .ids(0x0781, 0x5567)
                          .bcdDevice(0x0126)
                          .deviceClass(0xef, 0x02, 0x01)
                          .configuration(1, 2)
                          .speed("5000")
                          .devnum(9)
                          .interface(8, 6, 80));
    usbip_exported_device* edev = openSingle();
    ASSERT_NE(edev, nullptr);
    const usbip_usb_device& d = edev->udev;
    // busnum 3 matches the number before the dash in busid "3-2", and the speed text "5000" maps
    // to USB_SPEED_SUPER.
    EXPECT_EQ(std::string(d.path), "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2");
    EXPECT_STREQ(d.busid, "3-2");
    EXPECT_EQ(d.busnum, 3u);
    EXPECT_EQ(d.devnum, 9u);
    EXPECT_EQ(d.speed, static_cast<uint32_t>(USB_SPEED_SUPER));
    EXPECT_EQ(d.idVendor, 0x0781);
    EXPECT_EQ(d.idProduct, 0x5567);
    EXPECT_EQ(d.bcdDevice, 0x0126);
    EXPECT_EQ(d.bDeviceClass, 0xef);
    EXPECT_EQ(d.bDeviceSubClass, 0x02);
    EXPECT_EQ(d.bDeviceProtocol, 0x01);
    EXPECT_EQ(d.bConfigurationValue, 1);
    EXPECT_EQ(d.bNumConfigurations, 2);
    EXPECT_EQ(d.bNumInterfaces, 1);
    EXPECT_EQ(edev->status, SDEV_ST_AVAILABLE);
    // The streamed message is evaluated only when the expectation fails, that is when the list is
    // not empty, so front() always has an element.
    EXPECT_TRUE(m_logs.messages().empty()) << m_logs.messages().front();
}

TEST_F(ExportedDevicesTest, ThreeInterfacesReadFromTheActiveConfiguration) {
    // Configuration 2: the interfaces are 1-1:2.0, 1-1:2.1 and 1-1:2.2.
    m_sysfs.addDevice(FakeUsbDevice("1-1")
                          .boundToUsbipHost()
                          .configuration(2)
                          .interface(8, 6, 80)
                          .interface(3, 1, 2)
                          .interface(0xff, 0x42, 0x01));
    usbip_exported_device* edev = openSingle();
    ASSERT_NE(edev, nullptr);
    // Asserting the count first keeps the loop from reading uinf entries that were never filled.
    ASSERT_EQ(edev->udev.bNumInterfaces, 3);
    const uint8_t expected[3][3] = {{8, 6, 80}, {3, 1, 2}, {0xff, 0x42, 0x01}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(edev->uinf[i].bInterfaceClass, expected[i][0]) << i;
        EXPECT_EQ(edev->uinf[i].bInterfaceSubClass, expected[i][1]) << i;
        EXPECT_EQ(edev->uinf[i].bInterfaceProtocol, expected[i][2]) << i;
    }
}

TEST_F(ExportedDevicesTest, MissingInterfaceIsLoggedAndTheDeviceKept) {
    // numInterfaces(2) declares two interfaces but only one is added. The lookup of 1-1:1.1 fails
    // and is logged, yet the device stays in the list.
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost().interface(8, 6, 80).numInterfaces(2));
    usbip_exported_device* edev = openSingle();
    ASSERT_NE(edev, nullptr);
    EXPECT_EQ(edev->uinf[0].bInterfaceClass, 8);
    EXPECT_TRUE(m_logs.contains("udev_device_new_from_subsystem_sysname 1-1:1.1 failed"));
    // The unread record and every padding byte are zeros, never stale heap bytes.
    const uint8_t zeros[4] = {};
    EXPECT_EQ(memcmp(&edev->uinf[1], zeros, 4), 0);
    EXPECT_EQ(edev->uinf[0].padding, 0);
}

// A missing or unreadable attribute leaves its field 0, with or without a line.
struct AttributeCase {
    const char* name;
    const char* attribute;
    std::optional<std::string> text; // nullopt: the attribute is missing
    // Each lambda returns the checked member widened to uint32_t, so every case compares against
    // expected in the same type.
    std::function<uint32_t(const usbip_usb_device&)> field;
    uint32_t expected;
    std::optional<std::string> line; // nullopt: nothing logged
};

// Without this overload gtest would print the raw bytes of the struct, std::function included.
// With it, only the case name appears.
void PrintTo(const AttributeCase& c, std::ostream* os) {
    *os << c.name;
}

class AttributeTest : public ExportedDevicesTest,
                      public ::testing::WithParamInterface<AttributeCase> {};

// The same message is expected for every case whose attribute file is missing.
const std::string MISSING = "udev_device_get_sysattr_value failed";

// Unparsable bConfigurationValue and bNumInterfaces leave 0 without a line, unlike idVendor and
// bDeviceClass. For devnum, "300" is 0x12c, and only its low byte 0x2c (44) is kept. Speed texts
// outside the known set give 0 without a line.
const AttributeCase ATTRIBUTE_CASES[] = {
    {"VendorMissing", "idVendor", std::nullopt, [](auto& d) { return d.idVendor; }, 0, MISSING},
    {"VendorUnparsable", "idVendor", "zz\n", [](auto& d) { return d.idVendor; }, 0,
     "sscanf failed for attribute idVendor"},
    {"ClassUnparsable", "bDeviceClass", "\n", [](auto& d) { return d.bDeviceClass; }, 0,
     "sscanf failed for attribute bDeviceClass"},
    {"ConfigurationUnparsableIsSilent", "bConfigurationValue", "\n",
     [](auto& d) { return d.bConfigurationValue; }, 0, std::nullopt},
    {"InterfacesUnparsableIsSilent", "bNumInterfaces", "\n",
     [](auto& d) { return d.bNumInterfaces; }, 0, std::nullopt},
    {"InterfacesMissing", "bNumInterfaces", std::nullopt, [](auto& d) { return d.bNumInterfaces; },
     0, MISSING},
    {"DevnumKeepsLowByte", "devnum", "300\n", [](auto& d) { return d.devnum; }, 300 & 0xff,
     std::nullopt},
    {"SpeedMissing", "speed", std::nullopt, [](auto& d) { return d.speed; }, 0, MISSING},
    {"SpeedUnknownText", "speed", "10000\n", [](auto& d) { return d.speed; }, 0, std::nullopt},
    {"SpeedLow", "speed", "1.5\n", [](auto& d) { return d.speed; }, USB_SPEED_LOW, std::nullopt},
    {"SpeedWireless", "speed", "53.3-480\n", [](auto& d) { return d.speed; }, USB_SPEED_WIRELESS,
     std::nullopt},
};

TEST_P(AttributeTest, FieldAndLogLine) {
    const AttributeCase& c = GetParam();
    // Every case starts from the same bound device with fixed ids, then overrides or removes only
    // the one attribute under test.
    FakeUsbDevice device = FakeUsbDevice("1-1").boundToUsbipHost().ids(0x1111, 0x2222);
    if (c.text)
        device.attribute(c.attribute, *c.text);
    else
        device.withoutAttribute(c.attribute);
    m_sysfs.addDevice(device);

    usbip_exported_device* edev = openSingle();
    ASSERT_NE(edev, nullptr);
    EXPECT_EQ(c.field(edev->udev), c.expected);
    // When a line is given it must be the only message logged. Otherwise nothing may be logged,
    // and front() is reached only on failure.
    if (c.line)
        EXPECT_EQ(m_logs.messages(), std::vector<std::string>{*c.line});
    else
        EXPECT_TRUE(m_logs.messages().empty()) << m_logs.messages().front();
}

// Naming each instance after its case gives test names such as
// Attributes/AttributeTest.FieldAndLogLine/SpeedLow.
INSTANTIATE_TEST_SUITE_P(Attributes, AttributeTest, ::testing::ValuesIn(ATTRIBUTE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct StatusCase {
    const char* name;
    const char* text;
    int32_t expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class UsbipStatusTest : public ExportedDevicesTest,
                        public ::testing::WithParamInterface<StatusCase> {};

// Only the leading character is read as a digit: "1\n", "2\n" and "3\n" map to the three states. A
// non-digit or an empty file leaves status 0.
TEST_P(UsbipStatusTest, FirstByteReadAsDigit) {
    m_sysfs.addDevice(
        FakeUsbDevice("1-1").boundToUsbipHost().attribute("usbip_status", GetParam().text));
    usbip_exported_device* edev = openSingle();
    ASSERT_NE(edev, nullptr);
    EXPECT_EQ(edev->status, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, UsbipStatusTest,
                         ::testing::Values(StatusCase{"Available", "1\n", SDEV_ST_AVAILABLE},
                                           StatusCase{"Used", "2\n", SDEV_ST_USED},
                                           StatusCase{"Error", "3\n", SDEV_ST_ERROR},
                                           StatusCase{"NoDigit", "x\n", 0},
                                           StatusCase{"Empty", "", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without usbip_status the record for 1-1 cannot be built, so it is dropped with two log lines,
// while 1-2 is still listed.
TEST_F(ExportedDevicesTest, DeviceWithoutStatusFileIsDropped) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost().withoutAttribute("usbip_status"));
    m_sysfs.addDevice(FakeUsbDevice("1-2").boundToUsbipHost());
    auto list = openList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0]->udev.busid, "1-2");
    EXPECT_EQ(m_logs.messages(),
              (std::vector<std::string>{
                  "error opening attribute /sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/"
                  "usbip_status",
                  "usbip_exported_device_new failed"}));
}

TEST_F(ExportedDevicesTest, BusIdIsCutAfter31Characters) {
    // Device name32 is added last, so it is list[0]. It keeps only its first 31 characters, while
    // name31 survives whole, and busnum 2 still comes from the leading "2".
    const std::string name31 = "1-1.2.3.4.5.6.7.1.2.3.4.5.6.7.1"; // 31 characters
    const std::string name32 = "2-1.2.3.4.5.6.7.1.2.3.4.5.6.7.12";
    ASSERT_EQ(name31.size(), 31u);
    ASSERT_EQ(name32.size(), 32u);
    m_sysfs.addDevice(FakeUsbDevice(name31).boundToUsbipHost());
    m_sysfs.addDevice(FakeUsbDevice(name32).boundToUsbipHost());
    auto list = openList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::string(list[0]->udev.busid), name32.substr(0, 31));
    EXPECT_EQ(list[0]->udev.busnum, 2u);
    EXPECT_EQ(std::string(list[1]->udev.busid), name31);
}

// After the first open, 1-1 is switched to status 2 and 1-2 is added. The refresh must see both
// changes: 1-2 comes first and 1-1 reports SDEV_ST_USED.
TEST_F(ExportedDevicesTest, RefreshReadsTheNewState) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost());
    ASSERT_EQ(openList().size(), 1u);
    m_sysfs.setAttribute("1-1", "usbip_status", "2\n");
    m_sysfs.addDevice(FakeUsbDevice("1-2").boundToUsbipHost());
    ASSERT_EQ(usbip_generic_refresh_device_list(&host_driver), 0);
    ASSERT_EQ(host_driver.ndevs, 2);
    EXPECT_STREQ(usbip_generic_get_device(&host_driver, 0)->udev.busid, "1-2");
    EXPECT_EQ(usbip_generic_get_device(&host_driver, 1)->status, SDEV_ST_USED);
}

// status is the device's starting usbip_status, expected is the return of usbip_export_device,
// written is what usbip_sockfd then holds, and lines are the messages logged by the export alone.
struct ExportCase {
    const char* name;
    int status;
    int expected;
    std::string written;
    std::vector<std::string> lines;
};

void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.name;
}

class ExportTest : public ExportedDevicesTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ExportTest, WritesTheDescriptorOnlyWhenAvailable) {
    const ExportCase& c = GetParam();
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost(c.status));
    usbip_exported_device* edev = openSingle();
    ASSERT_NE(edev, nullptr);
    // Clearing here drops lines logged while opening, so only the export's own messages are
    // compared.
    m_logs.clear();
    // On success the socket number 7 is written as the text "7\n".
    EXPECT_EQ(usbip_export_device(edev, 7), c.expected);
    EXPECT_EQ(m_sysfs.read(m_sysfs.deviceFile("1-1", "usbip_sockfd")), c.written);
    EXPECT_EQ(m_logs.messages(), c.lines);
}

// Used and Error return their own status value and write nothing. An unknown status 0 returns -1
// and is logged in hex.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ExportTest,
    ::testing::Values(
        ExportCase{"Available", SDEV_ST_AVAILABLE, 0, "7\n", {"connect: 1-1"}},
        ExportCase{"Used",
                   SDEV_ST_USED,
                   SDEV_ST_USED,
                   "",
                   {"device not available: 1-1", "status SDEV_ST_USED"}},
        ExportCase{"Error",
                   SDEV_ST_ERROR,
                   SDEV_ST_ERROR,
                   "",
                   {"device not available: 1-1", "status SDEV_ST_ERROR"}},
        ExportCase{"Unknown", 0, -1, "", {"device not available: 1-1", "status unknown: 0x0"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportedDevicesTest, ExportFailsWhenTheSocketCannotBeWritten) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost());
    usbip_exported_device* edev = openSingle();
    ASSERT_NE(edev, nullptr);
    const std::string sockfd = m_sysfs.deviceFile("1-1", "usbip_sockfd");
    // With usbip_sockfd removed the open fails. The second message quotes the written text,
    // newline included.
    m_sysfs.remove(sockfd);
    m_logs.clear();
    EXPECT_EQ(usbip_export_device(edev, 12), -1);
    EXPECT_EQ(m_logs.messages(),
              (std::vector<std::string>{"error opening attribute " + sockfd,
                                        "write_sysfs_attribute failed: sockfd 12\n to " + sockfd}));
}

TEST_F(ExportedDevicesTest, WriteSysfsAttributeWritesExactlyTheBytes) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost());
    const std::string path = SysfsFixture::usbipHostFile("bind");
    // The length 3 limits the write to the "1-1" part of "1-1XYZ".
    EXPECT_EQ(write_sysfs_attribute(path.c_str(), "1-1XYZ", 3), 0);
    EXPECT_EQ(m_sysfs.read(path), "1-1");

    m_sysfs.breakWrites(path);
    // errno is cleared first, so the EISDIR check cannot pass on a value left by an earlier call.
    errno = 0;
    EXPECT_EQ(write_sysfs_attribute(path.c_str(), "1-1", 3), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(m_logs.contains("error opening attribute " + path));
}

} // namespace
} // namespace telvaron::test

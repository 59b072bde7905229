// The local device list: what the engine reports of the devices that sysfs
// shows, their names and their classes.
#include "derovored/usbip/usbip.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <vector>

#include "derovored/usbip/backend/linux/usbip_common.h"
#include "derovored/usbip/backend/linux/usbip_list.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysfs_fixture.h"

namespace telvaron::test {
namespace {

using periphery::USBip;
using telvaron::derovored::USBDevice;

// Mounts of this process's own, so that a test can hide the names database.
bool privateMounts() {
    // unshare gives this process its own mount namespace, and marking / recursively private keeps
    // later mounts from reaching the host; without privileges this yields false and dependent
    // tests skip.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Evaluated once while the binary loads, before any test runs.
const bool MOUNTS_PRIVATE = privateMounts();

// An empty folder over the one that holds usb.ids, while alive.
class HiddenNamesDatabase {
public:
    // m_hidden is true only when mounts are private and the tmpfs mount succeeded; otherwise
    // nothing is mounted and the destructor does nothing.
    HiddenNamesDatabase()
        : m_hidden(MOUNTS_PRIVATE &&
                   mount("tmpfs", DIR, "tmpfs", MS_NOSUID | MS_NODEV, nullptr) == 0) {}
    ~HiddenNamesDatabase() {
        // MNT_DETACH unmounts lazily, so a file still open under DIR cannot block the unmount.
        if (m_hidden)
            umount2(DIR, MNT_DETACH);
    }
    bool hidden() const { return m_hidden; }

private:
    static constexpr const char* DIR = "/usr/share/misc";
    const bool m_hidden;
};

class LocalListTest : public ::testing::Test {
protected:
    // Loads names from the real database, which gives the known vendor and product names the
    // expectations below use.
    void SetUp() override { ASSERT_EQ(usbip_names_init("/usr/share/misc/usb.ids"), 0); }
    // Frees the names loaded in SetUp, so the next test's init starts afresh.
    void TearDown() override { usbip_names_free(); }

    LogCapture m_logs;
    SysfsFixture m_sysfs;
};

TEST_F(LocalListTest, RootHubsAloneGiveAnEmptyList) {
    m_sysfs.addDevice(FakeUsbDevice::hub("usb1"));
    m_sysfs.addDevice(FakeUsbDevice::hub("usb2"));
    const auto [rc, devices] = USBip::list();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(devices.empty());
}

// Only 1-1.2 and 1-3 remain: hub 1-1 is left out, and 3-1, whose devpath lies under vhci_hcd, is
// skipped with a log line.
TEST_F(LocalListTest, HubsInterfacesAndVhciDevicesAreLeftOut) {
    m_sysfs.addDevice(FakeUsbDevice::hub("usb1"));
    m_sysfs.addDevice(FakeUsbDevice::hub("1-1"));
    m_sysfs.addDevice(FakeUsbDevice("1-1.2").ids(0x0781, 0x5567).interface(8, 6, 80));
    m_sysfs.addDevice(FakeUsbDevice("1-3").ids(0x046d, 0xc52b).interface(3, 1, 2).interface(3));
    m_sysfs.addDevice(FakeUsbDevice("3-1")
                          .devpath("/devices/platform/vhci_hcd.0/usb3/3-1")
                          .ids(0x1234, 0x4321)
                          .interface(3));

    const auto [rc, devices] = USBip::list();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(busIdsOf(devices), (std::vector<std::string>{"1-1.2", "1-3"}));
    EXPECT_TRUE(m_logs.contains(
        "Skip the device /devices/platform/vhci_hcd.0/usb3/3-1 already attached to vhci_hcd\n"));
}

// A plain test, because LocalListTest's SetUp would load names from the real database. The
// database is hidden before the engine is built, so its constructor logs one error and listing
// falls back to unknown names.
TEST(EngineWithoutNamesTest, LogsItsLineAndListsWithUnknownNames) {
    SysfsFixture sysfs;
    sysfs.addDevice(FakeUsbDevice("1-1").ids(0x0781, 0x5567).interface(8));
    LogCapture logs;
    HiddenNamesDatabase hidden;
    if (!hidden.hidden())
        GTEST_SKIP() << "needs a mount namespace of its own";

    USBip engine;

    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "failed to init usbip names");
    EXPECT_EQ(records[0].level, spdlog::level::err);
    // An empty file field means the record carries no source location.
    EXPECT_EQ(records[0].file, "");
    const auto [rc, devices] = USBip::list();
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].productName, "unknown vendor : unknown product (0781:5567)");
}

// Covers both names known, vendor only known, and neither known; the ids appear as four lowercase
// hex digits each.
TEST_F(LocalListTest, RecordCarriesBusIdIdsAndProductName) {
    struct Case {
        const char* busId;
        uint16_t idVendor;
        uint16_t idProduct;
        const char* productName;
    } cases[] = {
        {"1-1.4.2", 0x0781, 0x5567, "SanDisk Corp. : Cruzer Blade (0781:5567)"},
        {"3-10", 0x1234, 0xbeef, "Brain Actuated Technologies : unknown product (1234:beef)"},
        {"4-2", 0xf00d, 0x0001, "unknown vendor : unknown product (f00d:0001)"},
    };
    for (const auto& c : cases)
        m_sysfs.addDevice(FakeUsbDevice(c.busId).ids(c.idVendor, c.idProduct).interface(8));

    const auto [rc, devices] = USBip::list();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(devices.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.busId);
        // Found by bus id, so the check does not depend on list order.
        const auto found = std::find_if(devices.begin(), devices.end(),
                                        [&](const USBDevice& d) { return d.busId == c.busId; });
        ASSERT_NE(found, devices.end());
        EXPECT_EQ(found->productName, c.productName);
        EXPECT_EQ(found->vendorId, c.idVendor);
        EXPECT_EQ(found->productId, c.idProduct);
    }
}

class MissingAttributeTest : public LocalListTest,
                             public ::testing::WithParamInterface<const char*> {};

// 1-3 lacks one attribute, so listing returns -1, yet the devices already reported, 1-1 and 1-2,
// stay in the result.
TEST_P(MissingAttributeTest, EndsTheListKeepingEarlierDevices) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").ids(0x0781, 0x5567).interface(8));
    m_sysfs.addDevice(FakeUsbDevice("1-2").ids(0x046d, 0xc52b).interface(3));
    m_sysfs.addDevice(FakeUsbDevice("1-3").interface(3).withoutAttribute(GetParam()));

    const auto [rc, devices] = USBip::list();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(busIdsOf(devices), (std::vector<std::string>{"1-1", "1-2"}));
    const auto messages = m_logs.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        // rfind at position 0 is a prefix test: the message must start with this text, and the
        // rest may vary.
        return m.rfind("problem getting device attributes: ", 0) == 0;
    }));
}

INSTANTIATE_TEST_SUITE_P(Attributes, MissingAttributeTest,
                         ::testing::Values("idVendor", "idProduct", "bConfigurationValue",
                                           "bNumInterfaces"));

// 1-1 has device class 0 and takes 8 from its first interface, not 3 from its second. 1-2 has no
// interface and keeps 0xef. 1-4's blank bConfigurationValue means no active configuration, so it
// keeps 0xdc despite its interface 8.
TEST_F(LocalListTest, ClassComesFromTheFirstInterfaceElseFromTheDevice) {
    struct Case {
        FakeUsbDevice device;
        uint8_t deviceClass;
    } cases[] = {
        {FakeUsbDevice("1-1").ids(0x1234, 0x5678).deviceClass(0).interface(8, 6, 80).interface(3),
         8},
        {FakeUsbDevice("1-2").ids(0x1234, 0x0002).deviceClass(0xef, 2, 1), 0xef},
        // No active configuration: the device's own class.
        {FakeUsbDevice("1-4")
             .ids(0x1234, 0x0004)
             .deviceClass(0xdc)
             .interface(8)
             .attribute("bConfigurationValue", "\n"),
         0xdc},
    };
    // libusb tells devices apart by bus and device number.
    unsigned devnum = 2;
    // devnum counts up from 2, giving 1-1, 1-2 and 1-4 the numbers 2, 3 and 4, and 1-5 the number
    // 5.
    for (auto& c : cases)
        m_sysfs.addDevice(c.device.devnum(devnum++).withDescriptors());
    // Without its descriptors libusb does not list a device.
    m_sysfs.addDevice(
        FakeUsbDevice("1-5").ids(0x1234, 0x0005).deviceClass(0xff).interface(8).devnum(devnum));

    const auto [rc, devices] = USBip::list();
    ASSERT_EQ(rc, 0);
    // 1-5 is still listed, and its class must be 0 because it has no descriptors.
    ASSERT_EQ(devices.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(devices[i].busId, cases[i].device.busId());
        EXPECT_EQ(devices[i].deviceClass, cases[i].deviceClass) << cases[i].device.busId();
    }
    EXPECT_EQ(devices.back().deviceClass, 0);
}

// Both devices share vendor abcd and product 1, and the test only requires that they get the same
// class, 8 or 3, whichever device it comes from.
TEST_F(LocalListTest, DevicesWithTheSameIdsShareTheClassOfOneOfThem) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").ids(0xabcd, 1).interface(8).devnum(2).withDescriptors());
    m_sysfs.addDevice(FakeUsbDevice("1-2").ids(0xabcd, 1).interface(3).devnum(3).withDescriptors());
    const auto [rc, devices] = USBip::list();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].deviceClass, devices[1].deviceClass);
    EXPECT_TRUE(devices[0].deviceClass == 8 || devices[0].deviceClass == 3);
}

TEST_F(LocalListTest, ClassOfAnUnknownDeviceIsZero) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").ids(0x1234, 0x5678).interface(8).withDescriptors());
    // Ids are hex text without a prefix; unmatched ids and empty strings both give 0.
    EXPECT_EQ(USBip::getUsbDeviceClass("1234", "5678"), 8);
    EXPECT_EQ(USBip::getUsbDeviceClass("1234", "5679"), 0);
    EXPECT_EQ(USBip::getUsbDeviceClass("", ""), 0);
}

TEST_F(LocalListTest, ListDevicesPassesTheSysfsTextsToItsCallbacks) {
    m_sysfs.addDevice(FakeUsbDevice("2-1").ids(0x0781, 0x5567).interface(8));
    struct Seen {
        std::vector<std::string> fields;
    } seen;
    const int rc = list_devices(
        true,
        [](const char* vendor, const char* product) -> uint8_t {
            return std::string(vendor) == "0781" && std::string(product) == "5567" ? 42 : 0;
        },
        [](void* arg, const char* busid, const char* idVendor, const char* idProduct,
           const char* productName, uint8_t devClass) {
            static_cast<Seen*>(arg)->fields = {busid, idVendor, idProduct, productName,
                                               std::to_string(devClass)};
        },
        &seen);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen.fields,
              (std::vector<std::string>{"2-1", "0781", "5567",
                                        "SanDisk Corp. : Cruzer Blade (0781:5567)", "42"}));
}

// A platform device with a driver link, as umockdev records it.
std::string platformDevice(const std::string& name, const std::string& driver, bool devDesc) {
    // Lines in umockdev's record format: P is the device path, E a property, A an attribute and L
    // a symlink, with a blank line ending the record.
    std::string record = "P: /devices/platform/" + name + "\nE: SUBSYSTEM=platform\n";
    if (devDesc)
        record += "A: dev_desc=12 01 00 02\n";
    return record + "L: driver=../../../bus/platform/drivers/" + driver + "\n\n";
}

TEST_F(LocalListTest, GadgetsNeedTheirDeviceDescriptor) {
    // A usbip-vudc device with dev_desc and a serial8250 device without one give no error.
    m_sysfs.addRecord(platformDevice("usbip-vudc.0", "usbip-vudc", true));
    m_sysfs.addRecord(platformDevice("serial8250", "serial8250", false));
    EXPECT_EQ(list_gadget_devices(false), 0);

    // usbip-vudc.1 has no dev_desc, so the call fails, and exactly one attribute problem is
    // logged; the serial8250 device without dev_desc is not reported.
    m_sysfs.addRecord(platformDevice("usbip-vudc.1", "usbip-vudc", false));
    EXPECT_EQ(list_gadget_devices(true), -1);
    const auto messages = m_logs.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.rfind("problem getting device attributes: ", 0) == 0;
                            }),
              1);
}

} // namespace
} // namespace telvaron::test

// Checks that the sysfs fixture shows declared devices to libudev, libusb and
// plain file calls the way the kernel would.
#include "tests/support/sysfs_fixture.h"

#include <gtest/gtest.h>
#include <libudev.h>
#include <libusb.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace telvaron::test {
namespace {

// One deleter type serves both handle kinds; overload resolution picks the matching unref, so each
// smart pointer drops exactly the reference it was given.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using DevicePtr = std::unique_ptr<udev_device, UdevDeleter>;

// libudev getters return null when a value is missing. This turns null into "" so EXPECT_EQ
// compares strings, but a missing value and an empty one then look alike. Tests that must tell
// them apart compare the raw pointer with nullptr instead.
std::string orEmpty(const char* text) {
    return text ? text : "";
}

// Returns -errno when open fails and otherwise write's own result, so the tests can expect a byte
// count (2 for "7\n") or a negative errno such as -EISDIR or -ENOENT. errno is read right after
// open, before close can change it.
int writeFile(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t n = ::write(fd, data.data(), data.size());
    close(fd);
    return static_cast<int>(n);
}

// m_sysfs is declared before m_udev, so the fake sysfs is built before udev_new runs and is
// destroyed only after the udev context is released.
class SysfsFixtureTest : public ::testing::Test {
protected:
    // Looks the name up in the "usb" subsystem, which holds both whole devices ("2-1.4") and their
    // interfaces ("2-1.4:1.0"). It yields an owning pointer, null when no such device exists.
    DevicePtr lookUp(const std::string& sysname) {
        return DevicePtr(
            udev_device_new_from_subsystem_sysname(m_udev.get(), "usb", sysname.c_str()));
    }
    SysfsFixture m_sysfs;
    UdevPtr m_udev{udev_new()};
};

// The expected texts show the kernel's formatting: ids as four hex digits, classes as two, and
// bNumInterfaces padded to " 1". busnum, bConfigurationValue and bNumConfigurations are never
// declared, yet read back as "2" and "1"; the "2" matches the leading bus number of "2-1.4".
TEST_F(SysfsFixtureTest, DeclaredDeviceShowsItsAttributesToLibudev) {
    m_sysfs.addDevice(FakeUsbDevice("2-1.4")
                          .ids(0x0781, 0x5567)
                          .bcdDevice(0x0126)
                          .deviceClass(0xef, 0x02, 0x01)
                          .speed("5000")
                          .devnum(7)
                          .interface(8, 6, 80, "usb-storage"));
    auto dev = lookUp("2-1.4");
    ASSERT_TRUE(dev);
    struct Case {
        const char* attr;
        const char* text;
    } cases[] = {
        {"idVendor", "0781"},      {"idProduct", "5567"},
        {"bcdDevice", "0126"},     {"bDeviceClass", "ef"},
        {"bDeviceSubClass", "02"}, {"bDeviceProtocol", "01"},
        {"speed", "5000"},         {"busnum", "2"},
        {"devnum", "7"},           {"bConfigurationValue", "1"},
        {"bNumInterfaces", " 1"},  {"bNumConfigurations", "1"},
    };
    // Streaming the attribute name labels which row of the table failed.
    for (const auto& c : cases)
        EXPECT_EQ(orEmpty(udev_device_get_sysattr_value(dev.get(), c.attr)), c.text) << c.attr;
    // With no driver declared, the device is expected to report the "usb" driver.
    EXPECT_EQ(orEmpty(udev_device_get_driver(dev.get())), "usb");
    EXPECT_EQ(orEmpty(udev_device_get_devpath(dev.get())),
              "/devices/pci0000:00/0000:00:14.0/usb2/2-1.4");

    // The declared interface appears as a device of its own. Its numbers are written in hex, so
    // protocol 80 reads back as "50" and class 8 as "08".
    auto itf = lookUp("2-1.4:1.0");
    ASSERT_TRUE(itf);
    EXPECT_EQ(orEmpty(udev_device_get_sysattr_value(itf.get(), "bInterfaceClass")), "08");
    EXPECT_EQ(orEmpty(udev_device_get_sysattr_value(itf.get(), "bInterfaceProtocol")), "50");
    EXPECT_EQ(orEmpty(udev_device_get_driver(itf.get())), "usb-storage");
}

TEST_F(SysfsFixtureTest, DriverLinksAndOverrides) {
    // The bound device's usbip_status shows the 2 given to boundToUsbipHost. The speed is stored
    // with a trailing newline, but libudev is expected to return it without one.
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost(2).attribute("speed", "10000\n"));
    // An empty driver name leaves no driver at all, and withoutAttribute removes the file, so both
    // getters must return null rather than "".
    m_sysfs.addDevice(FakeUsbDevice("1-2").driver("").withoutAttribute("idVendor"));
    m_sysfs.addDevice(FakeUsbDevice("3-1").devpath("/devices/platform/vhci_hcd.0/usb3/3-1"));
    m_sysfs.addDevice(FakeUsbDevice::hub("1-3"));

    auto bound = lookUp("1-1");
    EXPECT_EQ(orEmpty(udev_device_get_driver(bound.get())), "usbip-host");
    EXPECT_EQ(orEmpty(udev_device_get_sysattr_value(bound.get(), "speed")), "10000");
    EXPECT_EQ(m_sysfs.read(m_sysfs.deviceFile("1-1", "usbip_status")), "2\n");

    auto bare = lookUp("1-2");
    EXPECT_EQ(udev_device_get_driver(bare.get()), nullptr);
    EXPECT_EQ(udev_device_get_sysattr_value(bare.get(), "idVendor"), nullptr);

    EXPECT_EQ(orEmpty(udev_device_get_devpath(lookUp("3-1").get())),
              "/devices/platform/vhci_hcd.0/usb3/3-1");
    // A hub declared through FakeUsbDevice::hub reports device class "09".
    EXPECT_EQ(orEmpty(udev_device_get_sysattr_value(lookUp("1-3").get(), "bDeviceClass")), "09");

    // Driver links can change after addDevice; a fresh lookUp sees the new link, and an empty name
    // removes it.
    m_sysfs.setDriver("1-2", "usb");
    EXPECT_EQ(orEmpty(udev_device_get_driver(lookUp("1-2").get())), "usb");
    m_sysfs.setDriver("1-1", "");
    EXPECT_EQ(udev_device_get_driver(lookUp("1-1").get()), nullptr);
}

// Writable files keep whatever was written until clearWritableFiles. breakWrites makes opening a
// file fail with EISDIR, and remove makes it fail with ENOENT.
TEST_F(SysfsFixtureTest, WritesLandInTheTestbedAndCanBeBroken) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost());
    m_sysfs.addDevice(FakeUsbDevice("1-2"));
    const std::string sockfd = m_sysfs.deviceFile("1-1", "usbip_sockfd");
    const std::string bind = SysfsFixture::usbipHostFile("bind");

    EXPECT_EQ(writeFile(sockfd, "7\n"), 2);
    EXPECT_EQ(m_sysfs.read(sockfd), "7\n");
    EXPECT_EQ(writeFile(bind, "1-1"), 3);
    EXPECT_EQ(m_sysfs.read(bind), "1-1");
    // The usb driver's unbind file is writable too; the returned 3 is the byte count of "1-1".
    EXPECT_EQ(writeFile(SysfsFixture::driverFile("usb", "unbind"), "1-1"), 3);

    // Clearing empties every written file, so later reads return "".
    m_sysfs.clearWritableFiles();
    EXPECT_EQ(m_sysfs.read(sockfd), "");
    EXPECT_EQ(m_sysfs.read(bind), "");

    m_sysfs.breakWrites(bind);
    EXPECT_EQ(writeFile(bind, "1-1"), -EISDIR);
    m_sysfs.remove(SysfsFixture::usbipHostFile("rebind"));
    EXPECT_EQ(writeFile(SysfsFixture::usbipHostFile("rebind"), "1-1"), -ENOENT);
}

// The devices are declared out of order, yet the enumeration is expected in syspath order, with
// the interface "1-1:1.0" right after its device.
TEST_F(SysfsFixtureTest, EnumerationRunsInSyspathOrder) {
    m_sysfs.addDevice(FakeUsbDevice("1-2"));
    m_sysfs.addDevice(FakeUsbDevice("1-1").interface(3));
    udev_enumerate* e = udev_enumerate_new(m_udev.get());
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_scan_devices(e);
    std::vector<std::string> names;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        std::string path = udev_list_entry_get_name(entry);
        // Each list entry's name is a syspath; the text after its last '/' is the sysname.
        names.push_back(path.substr(path.rfind('/') + 1));
    }
    udev_enumerate_unref(e);
    EXPECT_EQ(names, (std::vector<std::string>{"1-1", "1-1:1.0", "1-2"}));
}

// withDescriptors gives libusb readable descriptors. The two interfaces declared here should
// appear as bNumInterfaces 2, with the first one's class 3 in altsetting 0.
TEST_F(SysfsFixtureTest, DescriptorsLetLibusbReadTheDevice) {
    m_sysfs.addDevice(FakeUsbDevice("1-4")
                          .ids(0x046d, 0xc52b)
                          .deviceClass(0, 0, 0)
                          .interface(3, 1, 2)
                          .interface(3, 0, 0)
                          .withDescriptors());
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    // Only the single declared device may be listed.
    ASSERT_EQ(count, 1);
    libusb_device_descriptor desc{};
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &desc), 0);
    EXPECT_EQ(desc.idVendor, 0x046d);
    EXPECT_EQ(desc.idProduct, 0xc52b);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &config), 0);
    EXPECT_EQ(config->bNumInterfaces, 2);
    EXPECT_EQ(config->interface[0].altsetting[0].bInterfaceClass, 3);
    libusb_free_config_descriptor(config);
    // Passing 1 makes libusb also drop the reference it holds on each listed device.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
}

} // namespace
} // namespace telvaron::test

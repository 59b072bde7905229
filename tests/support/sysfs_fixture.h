#pragma once

#include "tests/support/fake_usb_device.h"

#include <map>
#include <string>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace telvaron::test {

// A fake /sys on a umockdev testbed. The test binary must run under umockdev's
// preload (tvpc_add_test ... SYSFS) so that libudev, libusb and open() of /sys
// paths see the testbed. Paths taken and given here are the ones the code
// under test uses ("/sys/..."); the fixture maps them to the testbed's folder.
//
// umockdev does not truncate on write: a shorter write leaves the tail of the
// older content. Every writable file starts empty; use clear() or
// clearWritableFiles() before a step whose writes the test reads back.
//
//   SysfsFixture sysfs;
//   sysfs.addDevice(FakeUsbDevice("1-1").ids(0x0781, 0x5567).interface(8, 6, 80));
//   sysfs.addDevice(FakeUsbDevice("1-2").boundToUsbipHost(SDEV_ST_USED));
//   sysfs.addDevice(FakeUsbDevice::hub("1-3"));
//   ... code under test writes "add 1-1" ...
//   EXPECT_EQ(sysfs.read(SysfsFixture::usbipHostFile("match_busid")), "add 1-1");
class SysfsFixture {
public:
    static constexpr const char* USBIP_HOST = "usbip-host";

    // Creates the testbed with the usbip-host driver folder
    // (bind, unbind, rebind, match_busid).
    SysfsFixture();
    ~SysfsFixture();
    SysfsFixture(const SysfsFixture&) = delete;
    SysfsFixture& operator=(const SysfsFixture&) = delete;

    // Adds the device, its interfaces and its driver's folder; returns its syspath.
    std::string addDevice(const FakeUsbDevice& device);
    // Adds a raw umockdev record ("P: /devices/...\nE: ...\nA: ...") for anything
    // the declaration does not cover.
    void addRecord(const std::string& record);
    // /sys/bus/usb/drivers/<name> with empty bind and unbind (idempotent).
    void addDriver(const std::string& name);

    // Points the device's driver link at <driver>; empty: no driver.
    void setDriver(const std::string& busId, const std::string& driver);
    void setAttribute(const std::string& busId, const std::string& name, const std::string& text);
    void removeAttribute(const std::string& busId, const std::string& name);

    std::string syspath(const std::string& busId) const;
    std::string deviceFile(const std::string& busId, const std::string& attr) const;
    static std::string driverFile(const std::string& driver, const std::string& attr);
    static std::string usbipHostFile(const std::string& attr) {
        return driverFile(USBIP_HOST, attr);
    }

    // Content of a /sys file as the code would read it; empty when missing or no file.
    std::string read(const std::string& sysPath) const;
    bool exists(const std::string& sysPath) const;
    // Replaces the file's content (truncating), creating it when missing.
    void write(const std::string& sysPath, const std::string& content);
    void clear(const std::string& sysPath) { write(sysPath, ""); }
    // Empties every driver's bind, unbind, rebind, match_busid and every
    // device's usbip_sockfd.
    void clearWritableFiles();
    // Makes every later open() for writing fail: EISDIR (breakWrites) or ENOENT (remove).
    void breakWrites(const std::string& sysPath);
    void remove(const std::string& sysPath);

    // The testbed's folder that stands for "/" ("/sys/x" lives at realPath("/sys/x")).
    std::string rootDir() const { return m_root; }
    std::string realPath(const std::string& sysPath) const { return m_root + sysPath; }
    UMockdevTestbed* testbed() const { return m_testbed; }

private:
    UMockdevTestbed* m_testbed = nullptr;
    std::string m_root;
    std::map<std::string, std::string> m_syspaths; // bus ID -> /sys/devices/...
};

} // namespace telvaron::test

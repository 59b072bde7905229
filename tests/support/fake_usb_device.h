#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace telvaron::test {

// One interface of a declared device, named "<busid>:<config>.<index>" in sysfs.
struct FakeUsbInterface {
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    std::string driver; // empty: no driver link
};

// A readable declaration of one USB device as sysfs shows it, e.g.
//   FakeUsbDevice("1-1").ids(0x0781, 0x5567).interface(8, 6, 80).boundToUsbipHost()
// Attribute texts follow the kernel's formats; attribute() and withoutAttribute()
// override or drop any of them to provoke read failures.
class FakeUsbDevice {
public:
    explicit FakeUsbDevice(std::string busId);

    // A hub: class 09 with its "hub" interface, held by the "usb" driver.
    static FakeUsbDevice hub(std::string busId);

    FakeUsbDevice& devpath(std::string devpath);
    FakeUsbDevice& ids(uint16_t idVendor, uint16_t idProduct);
    FakeUsbDevice& bcdDevice(uint16_t bcd);
    FakeUsbDevice& deviceClass(uint8_t cls, uint8_t subClass = 0, uint8_t protocol = 0);
    FakeUsbDevice& configuration(uint8_t value, uint8_t numConfigurations = 1);
    // Overrides the interface count that sysfs shows (default: the declared interfaces).
    FakeUsbDevice& numInterfaces(uint8_t count);
    FakeUsbDevice& speed(std::string text);
    FakeUsbDevice& busnum(unsigned busnum);
    FakeUsbDevice& devnum(unsigned devnum);
    // Empty name: the device has no driver.
    FakeUsbDevice& driver(std::string name);
    // Driver "usbip-host" with its usbip_status (digit) and an empty usbip_sockfd.
    FakeUsbDevice& boundToUsbipHost(int usbipStatus = 1);
    FakeUsbDevice& usbipStatus(int status);
    FakeUsbDevice& interface(uint8_t cls, uint8_t subClass = 0, uint8_t protocol = 0,
                             std::string driver = {});
    // Adds the binary "descriptors" attribute, which libusb reads.
    FakeUsbDevice& withDescriptors();
    // Raw attribute text, written as given (no newline added).
    FakeUsbDevice& attribute(const std::string& name, std::string text);
    FakeUsbDevice& withoutAttribute(const std::string& name);

    const std::string& busId() const { return m_busId; }
    // "/devices/..." path of the device (default under a PCI host controller).
    std::string devpathOrDefault() const;
    const std::string& driverName() const { return m_driver; }
    const std::vector<FakeUsbInterface>& interfaces() const { return m_interfaces; }
    std::string interfaceName(size_t index) const;
    unsigned busnumOrDefault() const;
    unsigned devnumValue() const { return m_devnum; }

    // Text attributes in the form sysfs shows them, overrides applied.
    std::map<std::string, std::string> attributes() const;
    std::map<std::string, std::string> interfaceAttributes(size_t index) const;
    bool hasDescriptors() const { return m_descriptors; }
    // Device descriptor followed by the one configuration with its interfaces.
    std::vector<uint8_t> descriptors() const;

private:
    std::string m_busId;
    std::string m_devpath;
    uint16_t m_idVendor = 0x1d6b;
    uint16_t m_idProduct = 0x0104;
    uint16_t m_bcdDevice = 0x0100;
    uint8_t m_class = 0;
    uint8_t m_subClass = 0;
    uint8_t m_protocol = 0;
    uint8_t m_configValue = 1;
    uint8_t m_numConfigs = 1;
    std::optional<uint8_t> m_numInterfaces;
    std::string m_speed = "480";
    std::optional<unsigned> m_busnum;
    unsigned m_devnum = 2;
    std::string m_driver = "usb";
    std::optional<int> m_usbipStatus;
    std::vector<FakeUsbInterface> m_interfaces;
    bool m_descriptors = false;
    std::map<std::string, std::optional<std::string>> m_overrides;
};

} // namespace telvaron::test

/*
 * Describes a fake USB device through chained setters, each storing one field and returning *this,
 * and renders it the way sysfs shows it. attributes() builds the text attributes from the fields,
 * adds the usbip entries only once a usbip status is set, and applies overrides last.
 * interfaceName() and interfaceAttributes() describe each declared interface by its index, and
 * descriptors() packs the same fields into binary device, configuration and interface descriptors.
 * Bus number and device path fall back to values derived from the bus ID.
 */
#include "tests/support/fake_usb_device.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace telvaron::test {

namespace {

// The formats used here give a few digits and a newline, well inside the 32-byte buffer.
std::string format(const char* fmt, unsigned value) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

// Low byte first, as USB descriptors store it: 0x0200 becomes 0x00, 0x02.
void putLe16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xff));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

constexpr uint8_t HUB_CLASS = 0x09;

} // namespace

FakeUsbDevice::FakeUsbDevice(std::string busId) : m_busId(std::move(busId)) {}

FakeUsbDevice FakeUsbDevice::hub(std::string busId) {
    FakeUsbDevice device(std::move(busId));
    // Class 09 on both the device and its one interface; the device driver stays the default
    // "usb".
    device.deviceClass(HUB_CLASS).ids(0x05e3, 0x0608).interface(HUB_CLASS, 0, 0, "hub");
    return device;
}

FakeUsbDevice& FakeUsbDevice::devpath(std::string devpath) {
    m_devpath = std::move(devpath);
    return *this;
}

FakeUsbDevice& FakeUsbDevice::ids(uint16_t idVendor, uint16_t idProduct) {
    m_idVendor = idVendor;
    m_idProduct = idProduct;
    return *this;
}

FakeUsbDevice& FakeUsbDevice::bcdDevice(uint16_t bcd) {
    m_bcdDevice = bcd;
    return *this;
}

FakeUsbDevice& FakeUsbDevice::deviceClass(uint8_t cls, uint8_t subClass, uint8_t protocol) {
    m_class = cls;
    m_subClass = subClass;
    m_protocol = protocol;
    return *this;
}

FakeUsbDevice& FakeUsbDevice::configuration(uint8_t value, uint8_t numConfigurations) {
    m_configValue = value;
    m_numConfigs = numConfigurations;
    return *this;
}

FakeUsbDevice& FakeUsbDevice::numInterfaces(uint8_t count) {
    m_numInterfaces = count;
    return *this;
}

FakeUsbDevice& FakeUsbDevice::speed(std::string text) {
    m_speed = std::move(text);
    return *this;
}

FakeUsbDevice& FakeUsbDevice::busnum(unsigned busnum) {
    m_busnum = busnum;
    return *this;
}

FakeUsbDevice& FakeUsbDevice::devnum(unsigned devnum) {
    m_devnum = devnum;
    return *this;
}

FakeUsbDevice& FakeUsbDevice::driver(std::string name) {
    m_driver = std::move(name);
    return *this;
}

FakeUsbDevice& FakeUsbDevice::boundToUsbipHost(int usbipStatus) {
    m_driver = "usbip-host";
    m_usbipStatus = usbipStatus;
    return *this;
}

FakeUsbDevice& FakeUsbDevice::usbipStatus(int status) {
    m_usbipStatus = status;
    return *this;
}

FakeUsbDevice& FakeUsbDevice::interface(uint8_t cls, uint8_t subClass, uint8_t protocol,
                                        std::string driver) {
    // Declaration order is kept, and each interface's position is its number in sysfs names,
    // attributes and descriptors.
    m_interfaces.push_back({cls, subClass, protocol, std::move(driver)});
    return *this;
}

FakeUsbDevice& FakeUsbDevice::withDescriptors() {
    m_descriptors = true;
    return *this;
}

FakeUsbDevice& FakeUsbDevice::attribute(const std::string& name, std::string text) {
    m_overrides[name] = std::move(text);
    return *this;
}

FakeUsbDevice& FakeUsbDevice::withoutAttribute(const std::string& name) {
    // nullopt marks the name for erasure in attributes(); a later attribute() call on the same
    // name replaces the mark.
    m_overrides[name] = std::nullopt;
    return *this;
}

std::string FakeUsbDevice::devpathOrDefault() const {
    if (!m_devpath.empty())
        return m_devpath;
    // Example: bus ID "3-2" with no busnum set gives "/devices/pci0000:00/0000:00:14.0/usb3/3-2".
    return "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(busnumOrDefault()) + "/" +
           m_busId;
}

std::string FakeUsbDevice::interfaceName(size_t index) const {
    // Bus ID "1-1", configuration value 1, index 0 gives "1-1:1.0".
    return m_busId + ":" + std::to_string(m_configValue) + "." + std::to_string(index);
}

unsigned FakeUsbDevice::busnumOrDefault() const {
    if (m_busnum)
        return *m_busnum;
    // strtoul reads the leading decimal digits, so "1-1.4" gives 1, and a bus ID without leading
    // digits gives 0.
    return static_cast<unsigned>(std::strtoul(m_busId.c_str(), nullptr, 10));
}

std::map<std::string, std::string> FakeUsbDevice::attributes() const {
    // IDs as four hex digits, class fields as two, counts in decimal, each with a newline; "%2u"
    // pads bNumInterfaces, so 2 reads " 2", and numInterfaces() wins over the declared count.
    std::map<std::string, std::string> attrs{
        {"idVendor", format("%04x\n", m_idVendor)},
        {"idProduct", format("%04x\n", m_idProduct)},
        {"bcdDevice", format("%04x\n", m_bcdDevice)},
        {"bDeviceClass", format("%02x\n", m_class)},
        {"bDeviceSubClass", format("%02x\n", m_subClass)},
        {"bDeviceProtocol", format("%02x\n", m_protocol)},
        {"bConfigurationValue", format("%u\n", m_configValue)},
        {"bNumConfigurations", format("%u\n", m_numConfigs)},
        {"bNumInterfaces",
         format("%2u\n", m_numInterfaces.value_or(static_cast<uint8_t>(m_interfaces.size())))},
        {"speed", m_speed + "\n"},
        {"busnum", format("%u\n", busnumOrDefault())},
        {"devnum", format("%u\n", m_devnum)},
    };
    if (m_usbipStatus) {
        attrs["usbip_status"] = format("%u\n", static_cast<unsigned>(*m_usbipStatus));
        attrs["usbip_sockfd"] = "";
    }
    // Overrides come last, so they replace or remove any computed attribute, the usbip ones
    // included.
    for (const auto& [name, text] : m_overrides) {
        if (text)
            attrs[name] = *text;
        else
            attrs.erase(name);
    }
    return attrs;
}

std::map<std::string, std::string> FakeUsbDevice::interfaceAttributes(size_t index) const {
    // at() throws std::out_of_range for an index past the declared interfaces.
    const FakeUsbInterface& itf = m_interfaces.at(index);
    return {
        {"bInterfaceClass", format("%02x\n", itf.interfaceClass)},
        {"bInterfaceSubClass", format("%02x\n", itf.interfaceSubClass)},
        {"bInterfaceProtocol", format("%02x\n", itf.interfaceProtocol)},
        {"bInterfaceNumber", format("%02x\n", static_cast<unsigned>(index))},
        {"bAlternateSetting", " 0\n"},
        {"bNumEndpoints", "00\n"},
    };
}

std::vector<uint8_t> FakeUsbDevice::descriptors() const {
    constexpr uint8_t DEVICE_LEN = 18, CONFIG_LEN = 9, INTERFACE_LEN = 9;
    // Device descriptor of 18 bytes: bcdUSB 0x0200, class fields, control packet size 64, the IDs
    // and bcdDevice, three zero string indexes and a configuration count of 1.
    std::vector<uint8_t> out{DEVICE_LEN, 0x01};
    putLe16(out, 0x0200);
    out.insert(out.end(), {m_class, m_subClass, m_protocol, 64});
    putLe16(out, m_idVendor);
    putLe16(out, m_idProduct);
    putLe16(out, m_bcdDevice);
    out.insert(out.end(), {0, 0, 0, 1});

    const auto count = static_cast<uint8_t>(m_interfaces.size());
    out.insert(out.end(), {CONFIG_LEN, 0x02});
    // The total length covers the configuration and every interface: 2 interfaces give 9 + 2 * 9 =
    // 27 bytes, so the whole vector is 18 + 27 = 45.
    putLe16(out, static_cast<uint16_t>(CONFIG_LEN + INTERFACE_LEN * count));
    out.insert(out.end(), {count, m_configValue, 0, 0x80, 50});
    for (uint8_t i = 0; i < count; ++i) {
        const FakeUsbInterface& itf = m_interfaces[i];
        // Each interface has alternate setting 0, no endpoints and no string, numbered by its
        // index.
        out.insert(out.end(), {INTERFACE_LEN, 0x04, i, 0, 0, itf.interfaceClass,
                               itf.interfaceSubClass, itf.interfaceProtocol, 0});
    }
    return out;
}

} // namespace telvaron::test

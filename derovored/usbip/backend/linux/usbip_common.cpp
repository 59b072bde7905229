/*
 * Holds the backend's number-to-text tables and wraps the USB ID name database. It also reads
 * device and interface records from sysfs through libudev. Each of the three tables ends with a
 * row whose desc is null, and lookup_desc and read_attr_speed both stop there. read_usb_device
 * fills a usbip_usb_device from one udev device. read_usb_interface then finds each interface by
 * name in the shared udev_context, which must be open before the call.
 */
#include "derovored/usbip/backend/linux/usbip_common.h"

#include <cstdio>
#include <cstring>

#include <libudev.h>

#include "derovored/usbip/backend/linux/names.h"

// The speed column must equal the sysfs speed text exactly. For example, read_attr_speed maps
// "480" to USB_SPEED_HIGH.
const speed_string speed_strings[] = {
    {USB_SPEED_UNKNOWN, "unknown", "Unknown Speed"},
    {USB_SPEED_LOW, "1.5", "Low Speed(1.5Mbps)"},
    {USB_SPEED_FULL, "12", "Full Speed(12Mbps)"},
    {USB_SPEED_HIGH, "480", "High Speed(480Mbps)"},
    {USB_SPEED_WIRELESS, "53.3-480", "Wireless"},
    {USB_SPEED_SUPER, "5000", "Super Speed(5000Mbps)"},
    {0, nullptr, nullptr},
};

// Holds both the exporting (SDEV) and importing (VDEV) status values in one table, and the first
// row with a matching num wins.
const portst_string portst_strings[] = {
    {SDEV_ST_AVAILABLE, "Device Available"},
    {SDEV_ST_USED, "Device in Use"},
    {SDEV_ST_ERROR, "Device Error"},
    {VDEV_ST_NULL, "Port Available"},
    {VDEV_ST_NOTASSIGNED, "Port Initializing"},
    {VDEV_ST_USED, "Port in Use"},
    {VDEV_ST_ERROR, "Port Error"},
    {0, nullptr},
};

// Keyed by the status field of an operation header. Because 0 is a real row here, the terminator
// is recognised by its null desc and not by its num.
const op_common_status_string op_common_status_strings[] = {
    {0, "Request Completed Successfully"},
    {1, "Request Failed"},
    {2, "Device busy (exported)"},
    {3, "Device in error state"},
    {4, "Device not found"},
    {5, "Unexpected response"},
    {0, nullptr},
};

namespace {

// The rows of every table share {num, ..., desc}; the terminator has no desc.
template <typename Row> const char* lookup_desc(const Row* rows, int num, const char* fallback) {
    // Stops at the first row whose desc is null, so the all-zero terminator itself is never
    // matched.
    for (const Row* row = rows; row->desc != nullptr; ++row) {
        if (row->num == num) {
            return row->desc;
        }
    }
    return fallback;
}

// Size of the text buffers for the dump helpers; snprintf cuts longer name text to fit.
const size_t NAMES_TEXT_SZ = 100;

const char* name_or(const char* name, const char* missing) {
    return name != nullptr ? name : missing;
}

} // namespace

const char* usbip_status_string(int32_t status) {
    return lookup_desc(portst_strings, status, "Unknown Status");
}

const char* usbip_speed_string(int num) {
    return lookup_desc(speed_strings, num, "Unknown Speed");
}

// A status with no row, such as 7, gives "Unknown Op Common Status".
const char* usbip_op_common_status_string(int status) {
    return lookup_desc(op_common_status_strings, status, "Unknown Op Common Status");
}

void dump_usb_device(const usbip_usb_device* udev) {
    char buff[NAMES_TEXT_SZ];
    // The text fields may come off the wire without a NUL: never read past them.
    const int path_len = static_cast<int>(sizeof(udev->path));
    const int busid_len = static_cast<int>(sizeof(udev->busid));

    log_dbg("%-20s = %.*s", "path", path_len, udev->path);
    log_dbg("%-20s = %.*s", "busid", busid_len, udev->busid);

    // buff is reused for each name line, which works because each result is logged before the next
    // call overwrites it.
    usbip_names_get_class(buff, sizeof(buff), udev->bDeviceClass, udev->bDeviceSubClass,
                          udev->bDeviceProtocol);
    log_dbg("%-20s = %s", "Device(C/SC/P)", buff);

    log_dbg("%-20s = %x", "bcdDevice", udev->bcdDevice);

    usbip_names_get_product(buff, sizeof(buff), udev->idVendor, udev->idProduct);
    log_dbg("%-20s = %s", "Vendor/Product", buff);

    log_dbg("%-20s = %x", "bNumConfigurations", udev->bNumConfigurations);
    log_dbg("%-20s = %x", "bNumInterfaces", udev->bNumInterfaces);

    // An unknown speed value is logged as "Unknown Speed" instead of failing.
    log_dbg("%-20s = %s", "speed", usbip_speed_string(static_cast<int>(udev->speed)));

    log_dbg("%-20s = %x", "busnum", udev->busnum);
    log_dbg("%-20s = %x", "devnum", udev->devnum);
}

void dump_usb_interface(const usbip_usb_interface* uinf) {
    char buff[NAMES_TEXT_SZ];
    usbip_names_get_class(buff, sizeof(buff), uinf->bInterfaceClass, uinf->bInterfaceSubClass,
                          uinf->bInterfaceProtocol);
    log_dbg("%-20s = %s", "Interface(C/SC/P)", buff);
}

int usbip_names_init(const char* f) {
    return names_init(f);
}

void usbip_names_free(void) {
    names_free();
}

// A name the database lacks is replaced by placeholder text, so the result always has all four
// parts. For example, vendor 0x1234 and product 0x5678 with no entries give "unknown vendor :
// unknown product (1234:5678)".
void usbip_names_get_product(char* buff, size_t size, uint16_t vendor, uint16_t product) {
    const char* prod = name_or(names_product(vendor, product), "unknown product");
    const char* vend = name_or(names_vendor(vendor), "unknown vendor");
    std::snprintf(buff, size, "%s : %s (%04x:%04x)", vend, prod, vendor, product);
}

void usbip_names_get_class(char* buff, size_t size, uint8_t class_, uint8_t subclass,
                           uint8_t protocol) {
    // Class, subclass and protocol all 0 means the class is set per interface, so the database is
    // not consulted.
    if (class_ == 0 && subclass == 0 && protocol == 0) {
        std::snprintf(buff, size, "(Defined at Interface level) (%02x/%02x/%02x)", class_, subclass,
                      protocol);
        return;
    }

    const char* p = name_or(names_protocol(class_, subclass, protocol), "unknown protocol");
    const char* s = name_or(names_subclass(class_, subclass), "unknown subclass");
    const char* c = name_or(names_class(class_), "unknown class");
    std::snprintf(buff, size, "%s / %s / %s (%02x/%02x/%02x)", c, s, p, class_, subclass, protocol);
}

// ---------------------------------------------------------------------------
// Sysfs readers of device and interface records (through libudev).

struct udev* udev_context = nullptr;

namespace {

// Attributes whose parse failure is expected on some devices and not logged.
bool parse_failure_is_silent(const char* name) {
    // Only these two attribute names are exempt from the parse-failure log.
    return !strcmp(name, "bConfigurationValue") || !strcmp(name, "bNumInterfaces");
}

// Copies at most size - 1 characters and always ends with a NUL.
void copy_cut(char* dst, size_t size, const char* src) {
    // strnlen limits the scan to size - 1 bytes, so src need not end within that range. size must
    // be at least 1.
    const size_t len = strnlen(src, size - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

} // namespace

// Parses the attribute with the caller's format. For example, an idVendor text of "046d\n" read
// with "%04x\n" gives 0x046d.
int read_attr_value(struct udev_device* dev, const char* name, const char* format) {
    const char* attr = udev_device_get_sysattr_value(dev, name);
    if (!attr) {
        log_err("udev_device_get_sysattr_value failed");
        return 0;
    }
    int num = 0;
    // A result below 1 means nothing was converted, so num is returned only after sscanf has set
    // it.
    if (sscanf(attr, format, &num) < 1) {
        if (!parse_failure_is_silent(name))
            log_err("sscanf failed for attribute %s", name);
        return 0;
    }
    return num;
}

int read_attr_speed(struct udev_device* dev) {
    const char* speed = udev_device_get_sysattr_value(dev, "speed");
    if (!speed) {
        log_err("udev_device_get_sysattr_value failed");
        return 0;
    }
    // The terminator row has a null speed, which ends the walk before strcmp could see a null
    // pointer.
    for (const speed_string* row = speed_strings; row->speed; ++row)
        if (!strcmp(speed, row->speed))
            return row->num;
    return 0;
}

int read_usb_device(struct udev_device* sdev, usbip_usb_device* udev) {
    // read_attr_value returns an int, and each assignment narrows it to the width of the record
    // field.
    udev->bDeviceClass = read_attr_value(sdev, "bDeviceClass", "%02x\n");
    udev->bDeviceSubClass = read_attr_value(sdev, "bDeviceSubClass", "%02x\n");
    udev->bDeviceProtocol = read_attr_value(sdev, "bDeviceProtocol", "%02x\n");
    udev->idVendor = read_attr_value(sdev, "idVendor", "%04x\n");
    udev->idProduct = read_attr_value(sdev, "idProduct", "%04x\n");
    udev->bcdDevice = read_attr_value(sdev, "bcdDevice", "%04x\n");
    udev->bConfigurationValue = read_attr_value(sdev, "bConfigurationValue", "%02x\n");
    udev->bNumConfigurations = read_attr_value(sdev, "bNumConfigurations", "%02x\n");
    udev->bNumInterfaces = read_attr_value(sdev, "bNumInterfaces", "%02x\n");
    // devnum is kept to its low 8 bits.
    udev->devnum = read_attr_value(sdev, "devnum", "%d\n") & 0xff;
    udev->speed = read_attr_speed(sdev);

    // The syspath and sysname are cut to the field sizes and always end with a NUL.
    copy_cut(udev->path, SYSFS_PATH_MAX, udev_device_get_syspath(sdev));
    const char* name = udev_device_get_sysname(sdev);
    copy_cut(udev->busid, SYSFS_BUS_ID_SIZE, name);

    // The second number of the name is dropped: devnum has its own attribute.
    unsigned busnum = 0;
    unsigned ignored = 0;
    // The return value is not checked, so a name that does not start with a number leaves busnum
    // at 0. The name "3-2" gives busnum 3.
    sscanf(name, "%u-%u", &busnum, &ignored);
    udev->busnum = busnum;
    return 0;
}

int read_usb_interface(usbip_usb_device* udev, int i, usbip_usb_interface* uinf) {
    char busid[SYSFS_BUS_ID_SIZE];
    // Builds the interface name. For example, busid "1-1" with configuration 1 and interface 0
    // gives "1-1:1.0".
    const int size =
        snprintf(busid, sizeof(busid), "%s:%d.%d", udev->busid, udev->bConfigurationValue, i);
    // A name that does not fit the buffer is rejected rather than looked up in cut form.
    if (size < 0 || static_cast<unsigned int>(size) >= sizeof(busid)) {
        log_err("busid length %i >= %lu or < 0", size, static_cast<unsigned long>(sizeof(busid)));
        return -1;
    }
    struct udev_device* sif = udev_device_new_from_subsystem_sysname(udev_context, "usb", busid);
    if (!sif) {
        log_err("udev_device_new_from_subsystem_sysname %s failed", busid);
        return -1;
    }
    uinf->bInterfaceClass = read_attr_value(sif, "bInterfaceClass", "%02x\n");
    uinf->bInterfaceSubClass = read_attr_value(sif, "bInterfaceSubClass", "%02x\n");
    uinf->bInterfaceProtocol = read_attr_value(sif, "bInterfaceProtocol", "%02x\n");
    // The interface device is released before returning; only its three values are kept.
    udev_device_unref(sif);
    return 0;
}

#pragma once

#include <cstddef>
#include <cstdint>

#include <linux/usb/ch9.h> // usb_device_speed
#include <linux/usbip.h>   // usbip_device_status

#include "derovored/usbip/spdlog_wrapper.h"

// Sizes of the text fields of a device record.
constexpr size_t SYSFS_PATH_MAX = 256;
constexpr size_t SYSFS_BUS_ID_SIZE = 32;

// The device record: identical in memory and on the wire. The 32- and 16-bit
// fields travel big-endian (usbip_net_pack_usb_device), the rest as is.
struct usbip_usb_device {
    char path[SYSFS_PATH_MAX];
    char busid[SYSFS_BUS_ID_SIZE];

    uint32_t busnum;
    uint32_t devnum;
    uint32_t speed; // usb_device_speed

    uint16_t idVendor;
    uint16_t idProduct;
    uint16_t bcdDevice;

    uint8_t bDeviceClass;
    uint8_t bDeviceSubClass;
    uint8_t bDeviceProtocol;
    uint8_t bConfigurationValue;
    uint8_t bNumConfigurations;
    uint8_t bNumInterfaces; // also the count of interface records that follow
};

static_assert(sizeof(usbip_usb_device) == 312, "device record is 312 bytes on the wire");
static_assert(offsetof(usbip_usb_device, busid) == 256);
static_assert(offsetof(usbip_usb_device, busnum) == 288);
static_assert(offsetof(usbip_usb_device, devnum) == 292);
static_assert(offsetof(usbip_usb_device, speed) == 296);
static_assert(offsetof(usbip_usb_device, idVendor) == 300);
static_assert(offsetof(usbip_usb_device, idProduct) == 302);
static_assert(offsetof(usbip_usb_device, bcdDevice) == 304);
static_assert(offsetof(usbip_usb_device, bDeviceClass) == 306);
static_assert(offsetof(usbip_usb_device, bNumInterfaces) == 311);

// The interface record: 4 bytes, sent and received without conversion.
struct usbip_usb_interface {
    uint8_t bInterfaceClass;
    uint8_t bInterfaceSubClass;
    uint8_t bInterfaceProtocol;
    uint8_t padding; // never read
};

static_assert(sizeof(usbip_usb_interface) == 4, "interface record is 4 bytes on the wire");

// Text tables; each ends with an all-zero row.
struct speed_string {
    int num;
    const char* speed; // text of the sysfs "speed" attribute
    const char* desc;
};

struct portst_string {
    int num;
    const char* desc;
};

struct op_common_status_string {
    int num;
    const char* desc;
};

extern const speed_string speed_strings[];
extern const portst_string portst_strings[];
extern const op_common_status_string op_common_status_strings[];

// Texts of a usbip_device_status, a usb_device_speed and an operation status;
// a number without a row gives the table's fallback text.
const char* usbip_status_string(int32_t status);
const char* usbip_speed_string(int num);
const char* usbip_op_common_status_string(int status);

// Log lines (log_dbg) describing a record in host byte order.
void dump_usb_device(const usbip_usb_device* udev);
void dump_usb_interface(const usbip_usb_interface* uinf);

// The USB ID database (names.h) as the backend uses it.
int usbip_names_init(const char* f);
void usbip_names_free(void);
// "%s : %s (%04x:%04x)": vendor name, product name, vendor ID, product ID.
void usbip_names_get_product(char* buff, size_t size, uint16_t vendor, uint16_t product);
// "%s / %s / %s (%02x/%02x/%02x)", or the interface-level text for 0/0/0.
void usbip_names_get_class(char* buff, size_t size, uint8_t class_, uint8_t subclass,
                           uint8_t protocol);

// ---------------------------------------------------------------------------
// Sysfs readers of device and interface records (through libudev).

struct udev;
struct udev_device;

// The backend's process-wide libudev context: created and released by the
// exporting side's driver or by the importing side's vhci driver, never both
// at once. read_usb_interface looks interfaces up in it.
extern struct udev* udev_context;

// The attribute parsed with the sscanf format; 0 when absent or unparsable
// (each logged, except the silent parse failures of bConfigurationValue and
// bNumInterfaces).
int read_attr_value(struct udev_device* dev, const char* name, const char* format);
// The usb_device_speed whose sysfs text equals the "speed" attribute; 0 when
// absent or unmatched.
int read_attr_speed(struct udev_device* dev);
// Fills the record from the device's attributes, path and name; always 0.
int read_usb_device(struct udev_device* sdev, usbip_usb_device* udev);
// Reads interface "<busid>:<config>.<i>" (class, subclass, protocol) from
// udev_context into the first three bytes of *uinf; 0 or -1.
int read_usb_interface(usbip_usb_device* udev, int i, usbip_usb_interface* uinf);

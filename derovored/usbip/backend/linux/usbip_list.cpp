/*
 * Lists USB devices three ways: local devices on the "usb" subsystem through libudev, devices that
 * a remote exporting side offers through a TCP device-list exchange, and usbip-vudc gadgets on the
 * "platform" subsystem. The local and gadget listings each use a private udev context and
 * enumeration: open_walk creates them, walk_devices scans and visits each device, and close_walk
 * releases them, and this order is needed because filters added between open and walk shape the
 * scan. The remote listing connects, runs the request and reply in get_exported_devices, then
 * closes the socket. Results reach the caller through callbacks carrying its own arg, while remote
 * interface classes are printed directly.
 */
#include "derovored/usbip/backend/linux/usbip_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include <libudev.h>

#include "derovored/usbip/backend/linux/usbip_common.h"
#include "derovored/usbip/backend/linux/usbip_network.h"
#include "derovored/usbip/spdlog_wrapper.h"

namespace {

constexpr size_t LOCAL_PRODUCT_NAME_SIZE = 128;
constexpr size_t REMOTE_TEXT_SIZE = 100;

// A libudev context of the listing's own with an enumeration of one subsystem.
struct udev_walk {
    udev* context;
    udev_enumerate* enumeration;
};

// When a later step fails, the context is released here, so a walk that returned false needs no
// close_walk.
bool open_walk(udev_walk* walk, const char* subsystem) {
    walk->context = udev_new();
    if (!walk->context) {
        log_err("udev_new failed");
        return false;
    }
    walk->enumeration = udev_enumerate_new(walk->context);
    if (!walk->enumeration) {
        log_err("udev_enumerate_new failed");
        udev_unref(walk->context);
        return false;
    }
    // This limits the later scan to one subsystem; the caller may add further filters before
    // walk_devices.
    udev_enumerate_add_match_subsystem(walk->enumeration, subsystem);
    return true;
}

void close_walk(udev_walk* walk) {
    udev_enumerate_unref(walk->enumeration);
    udev_unref(walk->context);
}

// Calls visit for each device handle until it returns a negative value, which is returned.
template <typename Visit> int walk_devices(udev_walk* walk, Visit visit) {
    // The scan happens here rather than in open_walk, so filters added after opening, as
    // list_devices adds, take effect.
    udev_enumerate_scan_devices(walk->enumeration);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(walk->enumeration)) {
        udev_device* dev =
            udev_device_new_from_syspath(walk->context, udev_list_entry_get_name(entry));
        // Gone between the scan and the look-up: nothing left to look at.
        if (!dev)
            continue;
        const int rc = visit(dev);
        // Each handle is released right after its visit, so visit must not keep dev.
        udev_device_unref(dev);
        if (rc < 0)
            return rc;
    }
    return 0;
}

// 0 reported or skipped, -1 when the device lacks one of its attributes.
int report_local_device(udev_device* dev, usbip_dev_class_fn get_dev_class,
                        usbip_local_device_fn callable, void* arg) {
    const char* devpath = udev_device_get_devpath(dev);
    // A devpath that contains vhci_hcd is skipped with no callback and no error, so the walk goes
    // on.
    if (devpath && strstr(devpath, "vhci_hcd")) {
        log_dbg("Skip the device %s already attached to %s\n", devpath, "vhci_hcd");
        return 0;
    }

    const char* idVendor = udev_device_get_sysattr_value(dev, "idVendor");
    const char* idProduct = udev_device_get_sysattr_value(dev, "idProduct");
    const char* bConfValue = udev_device_get_sysattr_value(dev, "bConfigurationValue");
    const char* bNumIntfs = udev_device_get_sysattr_value(dev, "bNumInterfaces");
    const char* busid = udev_device_get_sysname(dev);
    // One missing attribute ends the whole walk, because walk_devices stops at the first negative
    // return; devices already reported stay reported.
    if (!idVendor || !idProduct || !bConfValue || !bNumIntfs || !busid) {
        log_err("problem getting device attributes: %s", strerror(errno));
        return -1;
    }

    // Without a class look-up, every device is reported with class 0.
    const uint8_t dev_class = get_dev_class ? get_dev_class(idVendor, idProduct) : 0;
    char product_name[LOCAL_PRODUCT_NAME_SIZE];
    // hex_id turns sysfs text such as "abcd" into 0xabcd for the name look-up, while the callback
    // still receives the original text.
    usbip_names_get_product(product_name, sizeof(product_name), hex_id(idVendor),
                            hex_id(idProduct));
    callable(arg, busid, idVendor, idProduct, product_name, dev_class);
    return 0;
}

// The requesting side of a device list on a connected socket.
int get_exported_devices(const char* host, int sockfd, usbip_remote_device_fn callable, void* arg) {
    if (usbip_net_send_op_common(sockfd, OP_REQ_DEVLIST, 0) < 0) {
        log_dbg("usbip_net_send_op_common failed");
        return -1;
    }

    // Because OP_REP_DEVLIST is expected, a reply with any other code fails and sets status to
    // OP_STATUS_UNEXPECTED.
    uint16_t code = OP_REP_DEVLIST;
    // A header that never arrived reports no status of its own.
    int status = OP_STATUS_FAILED;
    if (usbip_net_recv_op_common(sockfd, &code, &status) < 0) {
        log_err("Exported Device List Request failed - %s\n",
                usbip_op_common_status_string(status));
        return -1;
    }

    op_devlist_reply reply = {};
    if (usbip_net_recv(sockfd, &reply, sizeof(reply)) < 0) {
        log_dbg("usbip_net_recv_op_devlist failed");
        return -1;
    }
    // Pack 0 converts from wire order to host order.
    const uint32_t ndev = usbip_net_pack_uint32_t(0, reply.ndev);
    log_dbg("exportable devices: %d\n", static_cast<int>(ndev));
    if (ndev == 0) {
        log_info("no exportable devices found on %s", host);
        return 0;
    }

    // Each device's record is followed by its interface records. A short read anywhere returns -1,
    // after callbacks have already run for the devices read before it.
    for (uint32_t i = 0; i < ndev; i++) {
        usbip_usb_device udev = {};
        if (usbip_net_recv(sockfd, &udev, sizeof(udev)) < 0) {
            log_dbg("usbip_net_recv failed: usbip_usb_device[%d]", static_cast<int>(i));
            return -1;
        }
        // The multi-byte fields are converted to host order before idVendor and idProduct are
        // used.
        usbip_net_pack_usb_device(0, &udev);

        char product_name[REMOTE_TEXT_SIZE];
        usbip_names_get_product(product_name, sizeof(product_name), udev.idVendor, udev.idProduct);
        // The field need not end with a NUL: take at most its 32 bytes.
        char busid[SYSFS_BUS_ID_SIZE + 1] = {};
        memcpy(busid, udev.busid, SYSFS_BUS_ID_SIZE);
        callable(arg, busid, udev.idVendor, udev.idProduct, product_name);

        // bNumInterfaces comes from the peer, and every interface record must be read to keep the
        // stream in step for the next device, even though only its class is used.
        for (int j = 0; j < udev.bNumInterfaces; j++) {
            usbip_usb_interface uintf = {};
            if (usbip_net_recv(sockfd, &uintf, sizeof(uintf)) < 0) {
                log_err("usbip_net_recv failed: usbip_usb_intf[%d]", j);
                return -1;
            }
            usbip_net_pack_usb_interface(0, &uintf);
            char class_name[REMOTE_TEXT_SIZE];
            usbip_names_get_class(class_name, sizeof(class_name), uintf.bInterfaceClass,
                                  uintf.bInterfaceSubClass, uintf.bInterfaceProtocol);
            // %11s with an empty string indents each interface line by eleven spaces.
            printf("%11s: %2d - %s\n", "", j, class_name);
        }
        printf("\n");
    }
    return 0;
}

} // namespace

// Text that is not hexadecimal gives 0, and larger values keep only their low 16 bits: "12345"
// parses to 0x12345 and returns 0x2345.
uint16_t hex_id(const char* text) {
    return static_cast<uint16_t>(strtoul(text, nullptr, 16));
}

int list_devices(bool /*parsable*/, usbip_dev_class_fn get_dev_class,
                 usbip_local_device_fn callable, void* arg) {
    udev_walk walk;
    if (!open_walk(&walk, "usb"))
        return -1;
    // Hubs and interfaces are never lent.
    udev_enumerate_add_nomatch_sysattr(walk.enumeration, "bDeviceClass", "09");
    // A nomatch with a null value drops every entry that has a bInterfaceNumber attribute, which
    // leaves whole devices only.
    udev_enumerate_add_nomatch_sysattr(walk.enumeration, "bInterfaceNumber", nullptr);
    // rc is 0, or the -1 from the first device that lacks an attribute.
    const int rc = walk_devices(&walk, [&](udev_device* dev) {
        return report_local_device(dev, get_dev_class, callable, arg);
    });
    close_walk(&walk);
    return rc;
}

int list_exported_devices(const char* host, usbip_remote_device_fn callable, void* arg) {
    // A negative sockfd is a resolver code, which gai_strerror turns into text.
    const int sockfd = usbip_net_tcp_connect(host, usbip_port_string);
    if (sockfd < 0) {
        log_err("could not connect to %s:%s: %s", host, usbip_port_string, gai_strerror(sockfd));
        return -1;
    }
    log_dbg("connected to %s:%s", host, usbip_port_string);

    const int rc = get_exported_devices(host, sockfd, callable, arg);
    if (rc < 0)
        log_err("failed to get device list from %s", host);
    // The socket is closed on success and on failure alike.
    close(sockfd);
    return rc < 0 ? -1 : 0;
}

int list_gadget_devices(bool /*parsable*/) {
    udev_walk walk;
    if (!open_walk(&walk, "platform"))
        return -1;
    // Gadgets not driven by usbip-vudc are passed over, and one without dev_desc stops the walk
    // with -1; gadgets that are found are not reported anywhere.
    const int rc = walk_devices(&walk, [](udev_device* dev) {
        const char* driver = udev_device_get_driver(dev);
        if (!driver || strcmp(driver, "usbip-vudc") != 0)
            return 0;
        if (!udev_device_get_sysattr_value(dev, "dev_desc")) {
            log_err("problem getting device attributes: %s", strerror(errno));
            return -1;
        }
        return 0;
    });
    close_walk(&walk);
    return rc;
}

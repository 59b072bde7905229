/*
 * Moves a USB device from its current driver to usbip-host through sysfs. bind_busid first has
 * may_bind refuse devices that are missing or reached through vhci_hcd, then unbind_other frees
 * the device from any other driver. Next modify_match_busid registers the bus ID with usbip-host
 * before the bind attribute is written, and a failed bind undoes that registration. Every refusal
 * or failure logs its own line and returns -1.
 */
#include "derovored/usbip/backend/linux/usbip_bind.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <libudev.h>

#include "derovored/usbip/backend/linux/sysfs_utils.h"
#include "derovored/usbip/backend/linux/usbip_common.h"
#include "derovored/usbip/backend/linux/usbip_host_driver.h"
#include "derovored/usbip/backend/linux/utils.h"

namespace {

const char* const USBIP_VHCI_DRV_NAME = "vhci_hcd";
// The bDeviceClass text of a hub, which sysfs shows as two hex digits.
const char* const HUB_CLASS = "09";

// Outcome of unbind_other: free to bind, already held by usbip-host, or impossible to unbind.
enum unbind_status {
    UNBIND_ST_OK,
    UNBIND_ST_USBIP_HOST,
    UNBIND_ST_FAILED,
};

const char usbip_bind_usage_string[] =
    "usbip bind <args>\n"
    "    -b, --busid=<busid>    Bind usbip-host.ko to device on <busid>\n";

// Frees the device from whatever driver holds it, unless that is usbip-host.
unbind_status unbind_from_driver(struct udev_device* dev, char* busid) {
    // A missing class attribute is treated as a failure, so the device is left with its driver.
    const char* bDevClass = udev_device_get_sysattr_value(dev, "bDeviceClass");
    if (!bDevClass) {
        log_dbg("unable to get bDevClass device attribute");
        return UNBIND_ST_FAILED;
    }
    // A hub is never taken from its driver, and this counts as a failed unbind.
    if (!strcmp(bDevClass, HUB_CLASS)) {
        log_dbg("skip unbinding of hub");
        return UNBIND_ST_FAILED;
    }
    const char* driver = udev_device_get_driver(dev);
    // A device with no driver needs no unbind and may be bound directly.
    if (!driver)
        return UNBIND_ST_OK;
    if (!strcmp(driver, USBIP_HOST_DRV_NAME))
        return UNBIND_ST_USBIP_HOST;

    char unbind_attr_path[SYSFS_PATH_MAX];
    // The unbind attribute receives the bare bus ID with no newline. A path that cannot be built
    // fails the same way a failed write does.
    if (!usb_driver_attr_path(unbind_attr_path, sizeof(unbind_attr_path), driver, "unbind") ||
        write_sysfs_attribute(unbind_attr_path, busid, strlen(busid)) < 0) {
        log_err("error unbinding device %s from driver", busid);
        return UNBIND_ST_FAILED;
    }
    return UNBIND_ST_OK;
}

unbind_status unbind_other(char* busid) {
    // The lookup is closed on both paths, and only a found device is passed on to the unbind.
    usb_device_lookup lookup = usb_device_lookup_open(busid);
    unbind_status status = UNBIND_ST_FAILED;
    if (!lookup.dev)
        log_dbg("unable to find device with bus ID %s", busid);
    else
        status = unbind_from_driver(lookup.dev, busid);
    usb_device_lookup_close(&lookup);
    return status;
}

int bind_usbip(char* busid) {
    char bind_attr_path[SYSFS_PATH_MAX];
    usb_driver_attr_path(bind_attr_path, sizeof(bind_attr_path), USBIP_HOST_DRV_NAME, "bind");
    if (write_sysfs_attribute(bind_attr_path, busid, strlen(busid)) < 0) {
        log_err("error binding device %s to driver: %s", busid, strerror(errno));
        return -1;
    }
    return 0;
}

// Refuses a bus ID that names no device, or one imported through vhci_hcd.
bool may_bind(const char* busid) {
    usb_device_lookup lookup = usb_device_lookup_open(busid);
    bool ok = lookup.dev != nullptr;
    if (!ok) {
        log_err("device with the specified bus ID does not exist");
    } else {
        const char* devpath = udev_device_get_devpath(lookup.dev);
        // A device path containing vhci_hcd belongs to a device that was imported on this machine,
        // so exporting it again is refused.
        if (devpath && strstr(devpath, USBIP_VHCI_DRV_NAME)) {
            log_err("bind loop detected: device: %s is attached to %s\n", devpath,
                    USBIP_VHCI_DRV_NAME);
            ok = false;
        }
    }
    usb_device_lookup_close(&lookup);
    return ok;
}

int bind_busid(char* busid) {
    if (!may_bind(busid))
        return -1;

    // The switch lists every unbind_status value, and only UNBIND_ST_OK continues to the bind.
    switch (unbind_other(busid)) {
    case UNBIND_ST_FAILED:
        log_err("could not unbind driver from device on busid %s", busid);
        return -1;
    case UNBIND_ST_USBIP_HOST:
        log_err("device on busid %s is already bound to %s", busid, USBIP_HOST_DRV_NAME);
        return -1;
    case UNBIND_ST_OK:
        break;
    }

    // Called with 1 before the bind write and with 0 on the failure path to undo it.
    if (modify_match_busid(busid, 1) < 0) {
        log_err("unable to bind device on %s", busid);
        return -1;
    }
    if (bind_usbip(busid) < 0) {
        log_err("could not bind device to %s", USBIP_HOST_DRV_NAME);
        modify_match_busid(busid, 0);
        return -1;
    }
    log_info("bind device on busid %s: complete", busid);
    return 0;
}

} // namespace

int bind_device(const char* busid) {
    // The attribute writers take char*; the bus ID is never changed.
    return bind_busid(const_cast<char*>(busid));
}

void usbip_bind_usage(void) {
    printf("usage: %s", usbip_bind_usage_string);
}

// The front end parses the bus ID option and calls bind_busid with it, with usbip_bind_usage as
// the usage printer.
int usbip_bind(int argc, char** argv) {
    return usbip_busid_front_end(argc, argv, bind_busid, usbip_bind_usage);
}

/*
 * Returns a device from usbip-host to its usual kernel driver through writes to sysfs.
 * unbind_device first checks through a udev look-up that usbip-host holds the bus ID, then writes
 * the bus ID to the driver's unbind attribute, calls modify_match_busid with 0, and writes the bus
 * ID to rebind. Each step runs only if the one before it succeeded.
 */
#include "derovored/usbip/backend/linux/usbip_unbind.h"

#include <cstdio>
#include <cstring>

#include <libudev.h>

#include "derovored/usbip/backend/linux/sysfs_utils.h"
#include "derovored/usbip/backend/linux/usbip_common.h"
#include "derovored/usbip/backend/linux/usbip_host_driver.h"
#include "derovored/usbip/backend/linux/utils.h"

namespace {

const char usbip_unbind_usage_string[] =
    "usbip unbind <args>\n"
    "    -b, --busid=<busid>    Unbind usbip-host.ko from device on <busid>\n";

// Builds the path of the named attribute under the usbip-host driver and writes the bus ID without
// its terminating NUL.
int write_usbip_host_attr(const char* attr, char* busid) {
    char attr_path[SYSFS_PATH_MAX];
    usb_driver_attr_path(attr_path, sizeof(attr_path), USBIP_HOST_DRV_NAME, attr);
    return write_sysfs_attribute(attr_path, busid, strlen(busid));
}

// Only a device that usbip-host holds is given back.
bool held_by_usbip_host(const char* busid) {
    usb_device_lookup lookup = usb_device_lookup_open(busid);
    bool held = false;
    if (!lookup.dev) {
        log_err("device with the specified bus ID does not exist");
    } else {
        const char* driver = udev_device_get_driver(lookup.dev);
        held = driver && !strcmp(driver, USBIP_HOST_DRV_NAME);
        if (!held)
            log_err("device is not bound to usbip-host driver");
    }
    // The look-up is closed whether or not a device was found.
    usb_device_lookup_close(&lookup);
    return held;
}

} // namespace

int unbind_device(char* busid) {
    if (!held_by_usbip_host(busid))
        return -1;
    // If this write fails, the device stays as it was. A failure at a later step returns -1 with
    // the device already unbound from usbip-host.
    if (write_usbip_host_attr("unbind", busid) < 0) {
        log_err("error unbinding device %s from driver", busid);
        return -1;
    }
    if (modify_match_busid(busid, 0) < 0) {
        log_err("unable to unbind device on %s", busid);
        return -1;
    }
    // The kernel probes the device again, so its usual driver takes it.
    if (write_usbip_host_attr("rebind", busid) < 0) {
        log_err("error rebinding");
        return -1;
    }
    log_info("unbind device on busid %s: complete", busid);
    return 0;
}

void usbip_unbind_usage(void) {
    printf("usage: %s", usbip_unbind_usage_string);
}

int usbip_unbind(int argc, char** argv) {
    // Parsing -b is left to usbip_busid_front_end, which receives unbind_device and the usage
    // printer.
    return usbip_busid_front_end(argc, argv, unbind_device, usbip_unbind_usage);
}

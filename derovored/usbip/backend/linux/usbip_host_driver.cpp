/*
 * Defines the single usbip-host driver object, which pairs the "usb" subsystem with the generic
 * list operations and the USB device readers, and adds an open step that starts from an empty
 * list.
 */
#include "derovored/usbip/backend/linux/usbip_host_driver.h"

#include <cstring>

#include <libudev.h>

// The list head starts out linked to itself and ndevs at 0, so the list reads as empty before any
// open runs.
usbip_host_driver host_driver = {
    0,
    {&host_driver.edev_list, &host_driver.edev_list},
    "usb",
    {
        usbip_host_driver_open,
        usbip_generic_driver_close,
        usbip_generic_refresh_device_list,
        usbip_generic_get_device,
        read_usb_device,
        read_usb_interface,
        is_my_device,
    },
};

int is_my_device(struct udev_device* dev) {
    const char* driver = udev_device_get_driver(dev);
    return driver != nullptr && !strcmp(driver, USBIP_HOST_DRV_NAME);
}

// The count and list are reset before the generic open fills them, so the open always starts from
// an empty list.
int usbip_host_driver_open(usbip_host_driver* hdriver) {
    hdriver->ndevs = 0;
    list_init(&hdriver->edev_list);
    const int ret = usbip_generic_driver_open(hdriver);
    if (ret)
        log_err("please load usbip-core.ko and usbip-host.ko!");
    return ret;
}

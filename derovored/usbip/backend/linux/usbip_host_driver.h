#pragma once

#include "derovored/usbip/backend/linux/usbip_host_common.h"

// The kernel driver that exports devices, as sysfs names it.
inline constexpr const char* USBIP_HOST_DRV_NAME = "usbip-host";

// The one usbip-host driver object: subsystem "usb", the generic operations,
// read_usb_device, read_usb_interface and is_my_device.
extern usbip_host_driver host_driver;

// Empties the list, then opens as usbip_generic_driver_open; 0 or -1.
int usbip_host_driver_open(usbip_host_driver* hdriver);
// 1 when the device's driver is "usbip-host", else 0.
int is_my_device(struct udev_device* dev);

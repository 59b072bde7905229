#pragma once

#include <libudev.h>
#include <stddef.h>
#include <stdint.h>

#include "derovored/usbip/backend/linux/usbip_common.h"

#define USBIP_VHCI_BUS_TYPE "platform"
#define USBIP_VHCI_DEVICE_NAME "vhci_hcd.0"

// Connection records of imported ports, one file "port<N>" per port; they outlive the process.
#define VHCI_STATE_PATH "/var/run/vhci_hcd"

enum hub_speed {
    HUB_SPEED_HIGH = 0,
    HUB_SPEED_SUPER,
};

// State of one vhci port, as the kernel's status line reports it.
struct usbip_imported_device {
    enum hub_speed hub;
    uint8_t port;
    uint32_t status;

    uint32_t devid;

    uint8_t busnum;
    uint8_t devnum;

    // The local device that stands for the import; read only for ports in use.
    struct usbip_usb_device udev;
};

struct usbip_vhci_driver {
    // The platform device vhci_hcd.0, owned by the driver object.
    struct udev_device* hc_device;

    int ncontrollers;
    int nports;
    // nports records behind the fixed part; entry i describes port i.
    struct usbip_imported_device idev[];
};

extern struct usbip_vhci_driver* vhci_driver;

int usbip_vhci_driver_open(void);
void usbip_vhci_driver_close(void);

int usbip_vhci_refresh_device_list(void);

int usbip_vhci_get_free_port(uint32_t speed);
int usbip_vhci_attach_device2(uint8_t port, int sockfd, uint32_t devid, uint32_t speed);

// devid = busnum << 16 | devnum
int usbip_vhci_attach_device(uint8_t port, int sockfd, uint8_t busnum, uint8_t devnum,
                             uint32_t speed);

int usbip_vhci_detach_device(uint8_t port);

// The path of the connection record of vhci port rhport; 0, or -1 when it does not fit.
int vhci_record_path(char* path, size_t len, int rhport);

int usbip_vhci_imported_device_dump(struct usbip_imported_device* idev);

#pragma once

#include <cstdint>

#include "derovored/usbip/backend/linux/usbip_common.h"

struct udev_device;

// A doubly linked list link; a list head links to itself when empty.
struct list_head {
    list_head* next;
    list_head* prev;
};

inline void list_init(list_head* head) {
    head->next = head;
    head->prev = head;
}

inline bool list_empty(const list_head* head) {
    return head->next == head;
}

// Inserts entry right after head: the list runs newest first.
inline void list_add(list_head* entry, list_head* head) {
    entry->next = head->next;
    entry->prev = head;
    head->next->prev = entry;
    head->next = entry;
}

inline void list_del(list_head* entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry;
    entry->prev = entry;
}

// One device bound to usbip-host, with its interface records behind the fixed
// part in the same allocation.
struct usbip_exported_device {
    struct udev_device* sudev; // owned, released with the record
    int32_t status;            // usbip_device_status read from usbip_status
    usbip_usb_device udev;     // host byte order
    list_head node;
    usbip_usb_interface uinf[]; // udev.bNumInterfaces records
};

// The record that owns a list link.
inline usbip_exported_device* edev_of(list_head* node) {
    return reinterpret_cast<usbip_exported_device*>(reinterpret_cast<char*>(node) -
                                                    offsetof(usbip_exported_device, node));
}

struct usbip_host_driver;

struct usbip_host_driver_ops {
    int (*open)(usbip_host_driver* hdriver);
    void (*close)(usbip_host_driver* hdriver);
    int (*refresh_device_list)(usbip_host_driver* hdriver);
    usbip_exported_device* (*get_device)(usbip_host_driver* hdriver, int num);
    int (*read_device)(struct udev_device* sdev, usbip_usb_device* dev);
    int (*read_interface)(usbip_usb_device* udev, int i, usbip_usb_interface* uinf);
    int (*is_my_device)(struct udev_device* udev);
};

struct usbip_host_driver {
    int ndevs;
    list_head edev_list; // newest first
    const char* udev_subsystem;
    usbip_host_driver_ops ops;
};

// Creates udev_context and builds the list; 0 or -1.
int usbip_generic_driver_open(usbip_host_driver* hdriver);
// Destroys every record and releases udev_context; nothing for null.
void usbip_generic_driver_close(usbip_host_driver* hdriver);
// Clears the list and builds it again; -1 only when the build fails.
int usbip_generic_refresh_device_list(usbip_host_driver* hdriver);
// The record at position num (0 is the head), or null.
usbip_exported_device* usbip_generic_get_device(usbip_host_driver* hdriver, int num);
// Hands sockfd to the kernel through the device's usbip_sockfd: 0 exported,
// 2 in use, 3 in error, -1 failure (nothing written unless available).
int usbip_export_device(usbip_exported_device* edev, int sockfd);

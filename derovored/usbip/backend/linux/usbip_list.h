#pragma once

#include <cstdint>

// An ID attribute's hexadecimal text as a number (strtoul's rules, base 16),
// kept to its low 16 bits.
uint16_t hex_id(const char* text);

// Class look-up, given the ID attributes as the hexadecimal texts sysfs holds.
using usbip_dev_class_fn = uint8_t (*)(const char* idVendor, const char* idProduct);

// Called once per local device; `arg` is the caller's context.
using usbip_local_device_fn = void (*)(void* arg, const char* busid, const char* idVendor,
                                       const char* idProduct, const char* product_name,
                                       uint8_t dev_class);

// Called once per device that a remote exporting side lists.
using usbip_remote_device_fn = void (*)(void* arg, const char* busid, uint16_t idVendor,
                                        uint16_t idProduct, const char* product_name);

// Walks the local USB devices, hubs, interfaces and vhci_hcd devices left out.
// 0, or -1 at the first device that lacks one of its attributes (the devices
// before it have been reported). `parsable` is not consulted.
int list_devices(bool parsable, usbip_dev_class_fn get_dev_class, usbip_local_device_fn callable,
                 void* arg);

// Asks the exporting side at host:usbip_port_string for its device list; each
// device's interfaces are printed on standard output. 0 or -1.
int list_exported_devices(const char* host, usbip_remote_device_fn callable, void* arg);

// Checks every usbip-vudc gadget for its device descriptor. 0 or -1.
int list_gadget_devices(bool parsable);

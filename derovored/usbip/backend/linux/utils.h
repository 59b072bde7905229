#pragma once

// Writes "add <busid>" (add non-zero) or "del <busid>" to usbip-host's
// match_busid, without NUL or newline. 0, or -1 when the write fails or the
// bus ID is longer than the 31 characters the command holds.
int modify_match_busid(char* busid, int add);

// "/sys/bus/usb/drivers/<driver>/<attr>" into buf; false when it does not fit.
bool usb_driver_attr_path(char* buf, unsigned long size, const char* driver, const char* attr);

struct udev;
struct udev_device;

// A usb device looked up by bus ID in a udev context of its own.
struct usb_device_lookup {
    struct udev* context;
    struct udev_device* dev; // null when no device has that bus ID
};

usb_device_lookup usb_device_lookup_open(const char* busid);
void usb_device_lookup_close(usb_device_lookup* lookup);

// The shared front end of bind and unbind: one getopt_long call for
// -b/--busid; anything else prints the usage text and gives -1.
int usbip_busid_front_end(int argc, char** argv, int (*command)(char* busid), void (*usage)(void));

#pragma once

#include <cstddef>

// Room for a field of `size` bytes once escaped for a log line, with the NUL.
constexpr size_t usbip_escaped_size(size_t size) {
    return size * 4 + 1;
}

// A text field as received, made safe for one log line: its bytes up to the
// first NUL, never past `size`; each byte outside printable ASCII, and the
// backslash, as \xNN. The remote picks these bytes, and a line break or an
// escape would let it write lines of its own into the log. The text is cut
// before a whole character when `buf` is short. Returns the text, in `buf`
// unless `buf_size` is 0.
const char* usbip_escape_field(char* buf, size_t buf_size, const char* field, size_t size);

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

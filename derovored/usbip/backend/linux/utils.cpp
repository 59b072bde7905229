/*
 * Helpers the usbip host tools share for sysfs and udev work. usbip_escape_field makes text chosen
 * by the remote fit for one log line, and modify_match_busid builds the usbip-host match_busid
 * path with usb_driver_attr_path and writes an add or del command there. Every
 * usb_device_lookup_open must be followed by usb_device_lookup_close, even when the context or
 * device came back null; close leaves both pointers null, so a second close does nothing.
 */
#include "derovored/usbip/backend/linux/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>

#include <libudev.h>

#include "derovored/usbip/backend/linux/sysfs_utils.h"
#include "derovored/usbip/backend/linux/usbip_common.h"
#include "derovored/usbip/backend/linux/usbip_host_driver.h"

namespace {
// Room for "add " or "del ", a bus ID of up to SYSFS_BUS_ID_SIZE - 1 characters and the NUL.
constexpr size_t MATCH_BUSID_CMD_SIZE = SYSFS_BUS_ID_SIZE + 4;
constexpr size_t MAX_MATCH_BUSID_LEN = MATCH_BUSID_CMD_SIZE - 5; // "add " and the NUL
constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr size_t ESCAPE_LEN = 4; // "\xNN"

// The backslash is escaped too, so that "\x0a" in a line always stands for a byte.
bool shown_as_is(unsigned char c) {
    return c >= 0x20 && c <= 0x7e && c != '\\';
}
} // namespace

// Example: field "a\nb" with buf_size 8 gives "a\x0ab", six characters; with buf_size 5 the escape
// does not fit whole and the result is "a".
const char* usbip_escape_field(char* buf, size_t buf_size, const char* field, size_t size) {
    if (buf_size == 0)
        return "";
    size_t out = 0;
    for (size_t i = 0; i < size && field[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        const size_t len = shown_as_is(c) ? 1 : ESCAPE_LEN;
        // Using >= keeps one byte for the NUL written after the loop, so an escape is never cut in
        // half.
        if (out + len >= buf_size)
            break;
        if (len == 1) {
            buf[out] = static_cast<char>(c);
        } else {
            buf[out] = '\\';
            buf[out + 1] = 'x';
            buf[out + 2] = HEX_DIGITS[c >> 4];
            buf[out + 3] = HEX_DIGITS[c & 0x0f];
        }
        out += len;
    }
    buf[out] = '\0';
    return buf;
}

bool usb_driver_attr_path(char* buf, unsigned long size, const char* driver, const char* attr) {
    const int len =
        snprintf(buf, size, "%s/%s/%s/%s/%s/%s", "/sys", "bus", "usb", "drivers", driver, attr);
    return len >= 0 && static_cast<unsigned long>(len) < size;
}

int modify_match_busid(char* busid, int add) {
    // A longer bus ID would not fit the command: refuse it rather than cut it,
    // since a cut one names another device.
    if (strlen(busid) > MAX_MATCH_BUSID_LEN) {
        log_err("bus ID too long for match_busid: %s", busid);
        return -1;
    }
    char match_busid_attr_path[SYSFS_PATH_MAX];
    usb_driver_attr_path(match_busid_attr_path, sizeof(match_busid_attr_path), USBIP_HOST_DRV_NAME,
                         "match_busid");

    char command[MATCH_BUSID_CMD_SIZE];
    // The length check above means this never truncates; len counts no NUL, and only those bytes
    // are written.
    const int len = snprintf(command, sizeof(command), "%s %s", add ? "add" : "del", busid);
    if (write_sysfs_attribute(match_busid_attr_path, command, static_cast<size_t>(len)) < 0) {
        log_dbg("failed to write match_busid: %s", strerror(errno));
        return -1;
    }
    return 0;
}

usb_device_lookup usb_device_lookup_open(const char* busid) {
    usb_device_lookup lookup{udev_new(), nullptr};
    if (lookup.context)
        lookup.dev = udev_device_new_from_subsystem_sysname(lookup.context, "usb", busid);
    return lookup;
}

void usb_device_lookup_close(usb_device_lookup* lookup) {
    if (lookup->dev)
        udev_device_unref(lookup->dev);
    if (lookup->context)
        udev_unref(lookup->context);
    lookup->dev = nullptr;
    lookup->context = nullptr;
}

int usbip_busid_front_end(int argc, char** argv, int (*command)(char* busid), void (*usage)(void)) {
    static const struct option opts[] = {
        {"busid", required_argument, nullptr, 'b'},
        {nullptr, 0, nullptr, 0},
    };
    // Only the first option is examined; no option, an unknown one or a missing argument all fall
    // through to usage.
    if (getopt_long(argc, argv, "b:", opts, nullptr) == 'b')
        return command(optarg);
    usage();
    return -1;
}

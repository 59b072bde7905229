/*
 * Detaches an imported device from a vhci port. detach_port parses the decimal port text and opens
 * the vhci driver, and once the open succeeds the driver is closed on every path. In between,
 * find_port picks the port's record among the imported devices, and detach_used_port removes the
 * port's state record before asking the driver to detach. A port whose status is VDEV_ST_NULL
 * counts as already detached and returns 0.
 */
#include "derovored/usbip/backend/linux/usbip_detach.h"

#include <ctype.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include "derovored/usbip/backend/linux/vhci_driver.h"
#include "derovored/usbip/spdlog_wrapper.h"

namespace {

const char USBIP_DETACH_USAGE_STRING[] =
    "usbip detach <args>\n"
    "    -p, --port=<port>    vhci_hcd port the device is on\n";

// The port number is the text's value cut to its low 8 bits; an empty text holds no number.
int parse_port(const char* text, uint8_t* portnum) {
    // Any character other than a decimal digit also fails.
    if (*text == '\0') {
        return -1;
    }
    unsigned int value = 0;
    for (const char* c = text; *c != '\0'; c++) {
        if (!isdigit((unsigned char)*c)) {
            return -1;
        }
        // The value is masked after every digit, so "260" gives (26 * 10) & 0xff = 4.
        value = (value * 10 + (unsigned int)(*c - '0')) & 0xff;
    }
    *portnum = (uint8_t)value;
    return 0;
}

// A record whose status is 0 was named by no status line and stands for no port.
struct usbip_imported_device* find_port(uint8_t portnum) {
    // Scans every record of the open driver, so find_port is only valid between
    // usbip_vhci_driver_open and the matching close.
    for (int i = 0; i < vhci_driver->nports; i++) {
        struct usbip_imported_device* idev = &vhci_driver->idev[i];
        if (idev->status != 0 && idev->port == portnum) {
            return idev;
        }
    }
    return NULL;
}

int detach_used_port(uint8_t portnum) {
    char path[PATH_MAX + 1];
    // The record is removed before the detach request is sent, and a failed removal is ignored.
    if (vhci_record_path(path, sizeof(path), portnum) == 0) {
        remove(path);
    }
    // Goes only when no other port is recorded.
    rmdir(VHCI_STATE_PATH);

    if (usbip_vhci_detach_device(portnum) < 0) {
        log_err("Port %d detach request failed!\n", portnum);
        return -1;
    }
    log_info("Port %d is now detached!\n", portnum);
    return 0;
}

int detach_open_port(const char* port, uint8_t portnum) {
    struct usbip_imported_device* idev = find_port(portnum);
    if (!idev) {
        // A port that no record names is reported as out of range.
        log_err("Invalid port %s > maxports %d", port, vhci_driver->nports);
        return -1;
    }
    if (idev->status == VDEV_ST_NULL) {
        log_info("Port %d is already detached!\n", idev->port);
        return 0;
    }
    return detach_used_port(portnum);
}

} // namespace

int detach_port(char* port) {
    uint8_t portnum = 0;
    if (parse_port(port, &portnum) < 0) {
        log_err("invalid port %s", port);
        return -1;
    }

    if (usbip_vhci_driver_open() < 0) {
        log_err("open vhci_driver (is vhci_hcd loaded?)");
        return -1;
    }
    int ret = detach_open_port(port, portnum);
    usbip_vhci_driver_close();
    return ret;
}

int usbip_detach(int argc, char** argv) {
    static const struct option opts[] = {
        {"port", required_argument, NULL, 'p'},
        {NULL, 0, NULL, 0},
    };

    // Only the first option is read. Anything other than -p prints the usage text and returns -1.
    int opt = getopt_long(argc, argv, "p:", opts, NULL);
    if (opt == 'p') {
        return detach_port(optarg);
    }
    usbip_detach_usage();
    return -1;
}

void usbip_detach_usage(void) {
    printf("usage: %s", USBIP_DETACH_USAGE_STRING);
}

/*
 * Runs the importing side of an attach over a socket the caller has already connected.
 * send_import_request and recv_import_reply exchange the import operation for one bus ID.
 * import_device then opens the vhci driver just long enough for attach_free_port to give the
 * socket to a free port. record_connection finally writes a "<port> <busid>" line into a per-port
 * file under VHCI_STATE_PATH. attach_device runs these steps in that order and stops at the first
 * failure.
 */
#include "derovored/usbip/backend/linux/usbip_attach.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "derovored/usbip/backend/linux/usbip_common.h"
#include "derovored/usbip/backend/linux/usbip_network.h"
#include "derovored/usbip/backend/linux/utils.h"
#include "derovored/usbip/backend/linux/vhci_driver.h"
#include "derovored/usbip/spdlog_wrapper.h"

namespace {

// Room for the single "<port> <busid>\n" line of a state record, terminating NUL included.
const size_t RECORD_SIZE = 100;

// The status text when no reply header with a status could be read.
const char NO_REPLY_STATUS[] = "no valid reply header";

const char USBIP_ATTACH_USAGE_STRING[] =
    "usbip attach <args>\n"
    "    -r, --remote=<host>      The machine with exported USB devices\n"
    "    -b, --busid=<busid>    Busid of the device on <host>\n"
    "    -d, --device=<devid>    Id of the virtual UDC on <host>\n";

// Creates the state directory with owner-only permissions, or accepts one that already exists. An
// existing entry at that path that is not a directory gives -1, and so does any mkdir error other
// than EEXIST.
int ensure_state_dir(void) {
    if (mkdir(VHCI_STATE_PATH, S_IRWXU) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return -1;
    }
    struct stat s;
    if (stat(VHCI_STATE_PATH, &s) < 0 || !S_ISDIR(s.st_mode)) {
        return -1;
    }
    return 0;
}

// Writes the record for rhport, and O_TRUNC replaces any older file for the same port. The result
// is 0 only when the whole line went out in one write.
int record_connection(char* port, char* busid, int rhport) {
    if (ensure_state_dir() < 0) {
        return -1;
    }

    char path[PATH_MAX + 1];
    if (vhci_record_path(path, sizeof(path), rhport) < 0) {
        return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, S_IRWXU);
    if (fd < 0) {
        return -1;
    }

    char buff[RECORD_SIZE];
    snprintf(buff, sizeof(buff), "%s %s\n", port, busid);
    size_t len = strlen(buff);
    ssize_t written = write(fd, buff, len);
    close(fd);
    return written == (ssize_t)len ? 0 : -1;
}

// The operation header goes out first, then a zeroed request carrying busid. Copying at most
// SYSFS_BUS_ID_SIZE - 1 characters keeps the field's last byte zero. A 40-character bus ID is
// therefore sent as its first 31 characters followed by a NUL.
int send_import_request(int sockfd, const char* busid) {
    if (usbip_net_send_op_common(sockfd, OP_REQ_IMPORT, 0) < 0) {
        log_err("send op_common");
        return -1;
    }

    struct op_import_request request;
    memset(&request, 0, sizeof(request));
    strncpy(request.busid, busid, SYSFS_BUS_ID_SIZE - 1);
    if (usbip_net_send(sockfd, &request, sizeof(request)) < 0) {
        log_err("send op_import_request");
        return -1;
    }
    return 0;
}

// code is preset to the reply operation this side expects. status starts at -1, so a failure
// before any header arrives logs the fixed text instead of a table lookup.
int recv_import_reply(int sockfd, const char* busid, struct usbip_usb_device* udev) {
    uint16_t code = OP_REP_IMPORT;
    // Stays out of the status range when no header arrives.
    int status = -1;
    if (usbip_net_recv_op_common(sockfd, &code, &status) < 0) {
        log_err("Attach Request for %s failed - %s\n", busid,
                status < 0 ? NO_REPLY_STATUS : usbip_op_common_status_string(status));
        return -1;
    }

    struct op_import_reply reply;
    memset(&reply, 0, sizeof(reply));
    if (usbip_net_recv(sockfd, &reply, sizeof(reply)) < 0) {
        log_err("recv op_import_reply");
        return -1;
    }
    // Turns the big-endian fields of the reply into host order. This happens before busnum, devnum
    // and speed are used for the attach.
    usbip_net_pack_usb_device(0, &reply.udev);

    // The server must echo the requested bus ID. The compare is bounded by the field size because
    // a received field may lack a NUL, and the logged copy is escaped for the same reason.
    if (strncmp(reply.udev.busid, busid, SYSFS_BUS_ID_SIZE) != 0) {
        char shown[usbip_escaped_size(SYSFS_BUS_ID_SIZE)];
        log_err("recv different busid %s",
                usbip_escape_field(shown, sizeof(shown), reply.udev.busid, SYSFS_BUS_ID_SIZE));
        return -1;
    }
    *udev = reply.udev;
    return 0;
}

// Attaches to a free port of the open driver. A port that another import took since the
// status was read fails with EBUSY; the status is then read again, at most once per port.
int attach_free_port(int sockfd, const struct usbip_usb_device* udev) {
    // Bounding the loop by the port count caps the attempts. With 8 ports, at most 8 attach calls
    // are made before giving up.
    for (int tries = 0; tries < vhci_driver->nports; tries++) {
        int port = usbip_vhci_get_free_port(udev->speed);
        if (port < 0) {
            log_err("no free port");
            return -1;
        }
        log_dbg("got free port %d", port);

        // busnum and devnum are cut to 8 bits for the driver call, and the port number is too.
        if (usbip_vhci_attach_device((uint8_t)port, sockfd, (uint8_t)udev->busnum,
                                     (uint8_t)udev->devnum, udev->speed) == 0) {
            return port;
        }
        // An error other than EBUSY ends the loop at once, and so does a failed refresh; neither
        // leads to another pick.
        if (errno != EBUSY || usbip_vhci_refresh_device_list() < 0) {
            break;
        }
    }
    log_err("import device");
    return -1;
}

// The driver is closed whatever attach_free_port returned, so the port number or -1 passes
// straight through to the caller.
int import_device(int sockfd, const struct usbip_usb_device* udev) {
    if (usbip_vhci_driver_open() < 0) {
        log_err("open vhci_driver (is vhci_hcd loaded?)");
        return -1;
    }
    int port = attach_free_port(sockfd, udev);
    usbip_vhci_driver_close();
    return port;
}

int query_import_device(int sockfd, char* busid) {
    struct usbip_usb_device udev;
    if (send_import_request(sockfd, busid) < 0 || recv_import_reply(sockfd, busid, &udev) < 0) {
        return -1;
    }
    return import_device(sockfd, &udev);
}

} // namespace

// A negative sockfd stands for a failed connect by the caller, so it is logged as a connect error.
int attach_device(int sockfd, char* busid, int* port) {
    if (sockfd < 0) {
        log_err("tcp connect");
        return -1;
    }

    // rhport is a port number on success and -1 on any failure of the request, the reply or the
    // attach.
    int rhport = query_import_device(sockfd, busid);
    if (rhport < 0) {
        return -1;
    }
    *port = rhport;

    // usbip_port_string is written as the record's first field, and busid follows after a space.
    if (record_connection(usbip_port_string, busid, rhport) < 0) {
        log_err("record connection");
        return -1;
    }
    // The connection now belongs to the kernel; it is never closed here.
    return 0;
}

void usbip_attach_usage(void) {
    printf("usage: %s", USBIP_ATTACH_USAGE_STRING);
}

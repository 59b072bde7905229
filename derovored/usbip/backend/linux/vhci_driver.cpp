/*
 * Keeps a picture of the vhci_hcd virtual host controller's ports in the global vhci_driver and
 * drives imports through its sysfs attributes. usbip_vhci_driver_open takes a new udev context,
 * finds vhci_hcd.0, reads its port count, counts controllers, allocates one record per port and
 * fills the records by parsing each controller's status text; on any failure it releases
 * everything, leaving vhci_driver and udev_context null. usbip_vhci_refresh_device_list renews the
 * device handle and then parses again. Attach and detach write text commands to the controller's
 * attach and detach attributes, and the dump also reads a port's connection record under
 * VHCI_STATE_PATH.
 */
#include "derovored/usbip/backend/linux/vhci_driver.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "derovored/usbip/backend/linux/sysfs_utils.h"
#include "derovored/usbip/backend/linux/usbip_common.h"
#include "derovored/usbip/spdlog_wrapper.h"

struct usbip_vhci_driver* vhci_driver;

namespace {

const char VHCI_CONTROLLER_PREFIX[] = "vhci_hcd.";
// Holds "status." followed by any int, plus the NUL.
const size_t STATUS_ATTR_SIZE = 19;
const size_t ATTR_PATH_SIZE = 256;
const size_t ATTR_VALUE_SIZE = 200;
const size_t PRODUCT_NAME_SIZE = 100;

// Fills idev->udev from the local usb device whose sysfs name is busid; the handle is dropped as
// soon as read_usb_device has copied it. Returns -1 when no such device exists.
int imported_device_init(struct usbip_imported_device* idev, const char* busid) {
    struct udev_device* sudev = udev_device_new_from_subsystem_sysname(udev_context, "usb", busid);
    if (!sudev) {
        log_dbg("udev_device_new_from_subsystem_sysname failed: %s", busid);
        log_dbg("imported_device_init failed");
        return -1;
    }
    read_usb_device(sudev, &idev->udev);
    udev_device_unref(sudev);
    return 0;
}

// Zeroes the record first, so a free port keeps an all-zero udev. Any hub name other than "hs"
// counts as super speed. devid 0x00020005 gives busnum 2 and devnum 5. Since get_nports caps
// nports at 256, every port that passes the range check fits in idev->port's 8 bits.
int fill_port_record(const char* hub, int port, int status, unsigned int devid,
                     const char* lbusid) {
    if (port < 0 || port >= vhci_driver->nports) {
        // A record outside the table would be written past its end.
        log_err("port %d out of range, nports %d", port, vhci_driver->nports);
        return -1;
    }
    struct usbip_imported_device* idev = &vhci_driver->idev[port];
    memset(idev, 0, sizeof(*idev));

    idev->hub = strncmp(hub, "hs", 2) == 0 ? HUB_SPEED_HIGH : HUB_SPEED_SUPER;
    idev->port = (uint8_t)port;
    idev->status = (uint32_t)status;
    idev->devid = devid;
    idev->busnum = (uint8_t)(devid >> 16);
    idev->devnum = (uint8_t)(devid & 0x0000ffff);

    // Only a port that holds an import has a local device to read; lbusid names it.
    if (idev->status != VDEV_ST_NULL && idev->status != VDEV_ST_NOTASSIGNED) {
        return imported_device_init(idev, lbusid);
    }
    return 0;
}

// Fields: hub, port, status, speed, hexadecimal devid, sockfd and local bus ID. Fewer than five
// converted fields fails, and %2s keeps hub within its three bytes.
int parse_status_line(const char* line) {
    char hub[3] = "";
    int port = 0;
    int status = 0;
    int speed = 0;
    unsigned int devid = 0;
    unsigned int sockfd = 0;
    char lbusid[SYSFS_BUS_ID_SIZE] = "";

    int ret = sscanf(line, "%2s  %d %d %d %x %u %31s\n", hub, &port, &status, &speed, &devid,
                     &sockfd, lbusid);
    if (ret < 5) {
        log_dbg("sscanf failed: %d", ret);
        log_err("sorry, it's a bug!");
        return -1;
    }
    log_dbg("hub %s port %d status %d speed %d devid %x", hub, port, status, speed, devid);
    log_dbg("sockfd %u lbusid %s", sockfd, lbusid);

    return fill_port_record(hub, port, status, devid, lbusid);
}

// Parses each line after the first until the text ends. The first bad line ends the parse with -1,
// and records already filled stay in place. A trailing newline leaves c on the NUL, so no empty
// line is parsed.
int parse_status(const char* value) {
    // The first line is a header.
    const char* c = strchr(value, '\n');
    if (!c) {
        return -1;
    }
    c++;

    while (*c != '\0') {
        if (parse_status_line(c) != 0) {
            return -1;
        }
        c = strchr(c, '\n');
        if (!c) {
            break;
        }
        c++;
    }

    log_dbg("exit");
    return 0;
}

int refresh_imported_device_list(void) {
    for (int i = 0; i < vhci_driver->ncontrollers; i++) {
        char status_attr[STATUS_ATTR_SIZE];
        // Controller 0 reports in "status" and controller N in "status.N"; the lines of every
        // controller fill the one table by port number.
        if (i == 0) {
            snprintf(status_attr, sizeof(status_attr), "status");
        } else {
            snprintf(status_attr, sizeof(status_attr), "status.%d", i);
        }

        const char* attr_status =
            udev_device_get_sysattr_value(vhci_driver->hc_device, status_attr);
        if (!attr_status) {
            log_err("udev_device_get_sysattr_value failed");
            return -1;
        }

        log_dbg("controller %d", i);
        if (parse_status(attr_status) != 0) {
            return -1;
        }
    }
    return 0;
}

// libudev keeps every attribute value it has read; a new handle reads the status anew.
int renew_hc_device(void) {
    struct udev_device* fresh =
        udev_device_new_from_syspath(udev_context, udev_device_get_syspath(vhci_driver->hc_device));
    if (!fresh) {
        log_err("udev_device_new_from_syspath failed");
        return -1;
    }
    udev_device_unref(vhci_driver->hc_device);
    vhci_driver->hc_device = fresh;
    return 0;
}

int vhci_hcd_filter(const struct dirent* dirent) {
    return strncmp(dirent->d_name, VHCI_CONTROLLER_PREFIX, strlen(VHCI_CONTROLLER_PREFIX)) == 0;
}

// Every vhci_hcd.N beside vhci_hcd.0 is one more controller.
int get_ncontrollers(void) {
    struct udev_device* platform = udev_device_get_parent(vhci_driver->hc_device);
    if (!platform) {
        return -1;
    }

    DIR* dir = opendir(udev_device_get_syspath(platform));
    if (!dir) {
        log_err("scandir failed");
        return -2;
    }
    int count = 0;
    // vhci_hcd.0 matches too, so a single controller gives a count of 1. open_driver refuses both
    // -1 (no parent) and -2 (unreadable directory).
    for (struct dirent* entry = readdir(dir); entry; entry = readdir(dir)) {
        count += vhci_hcd_filter(entry);
    }
    closedir(dir);
    return count;
}

const int VHCI_MAX_PORTS = 256;

// The number of ports, or -1 when the attribute is missing or holds no usable count.
int get_nports(struct udev_device* hc_device) {
    const char* attr_nports = udev_device_get_sysattr_value(hc_device, "nports");
    if (!attr_nports) {
        log_err("udev_device_get_sysattr_value nports failed");
        return -1;
    }
    errno = 0;
    // Zero or a negative count passes here; open_driver refuses any count below 1.
    long nports = strtol(attr_nports, NULL, 10);
    if (errno != 0 || nports > INT_MAX) {
        return -1;
    }
    // Port numbers travel in 8 bits: more ports than that cannot be told
    // apart, and a huge count would only size a huge allocation.
    if (nports > VHCI_MAX_PORTS) {
        log_err("nports %ld beyond %d", nports, VHCI_MAX_PORTS);
        return -1;
    }
    return (int)nports;
}

// Frees the record table and drops the given handle and the global udev context. It nulls both
// globals so a later open starts afresh; callers pass NULL when no handle was taken.
void release_driver(struct udev_device* hc_device) {
    free(vhci_driver);
    vhci_driver = NULL;
    udev_device_unref(hc_device);
    udev_unref(udev_context);
    udev_context = NULL;
}

int open_driver(struct udev_device* hc_device) {
    int nports = get_nports(hc_device);
    if (nports <= 0) {
        log_err("no available ports");
        return -1;
    }
    log_dbg("available ports: %d", nports);

    // One block: the fixed part followed by nports records, all zeroed by calloc.
    vhci_driver = (struct usbip_vhci_driver*)calloc(
        1,
        sizeof(struct usbip_vhci_driver) + (size_t)nports * sizeof(struct usbip_imported_device));
    if (!vhci_driver) {
        log_err("vhci_driver allocation failed");
        return -1;
    }
    vhci_driver->nports = nports;
    // On a later failure, usbip_vhci_driver_open releases this handle through its own pointer.
    // release_driver frees the struct without touching this copy, so the handle is dropped only
    // once.
    vhci_driver->hc_device = hc_device;

    vhci_driver->ncontrollers = get_ncontrollers();
    log_dbg("available controllers: %d", vhci_driver->ncontrollers);
    if (vhci_driver->ncontrollers <= 0) {
        log_err("no available usb controllers");
        return -1;
    }

    return refresh_imported_device_list();
}

int write_vhci_attribute(const char* attr_name, const char* value) {
    log_dbg("writing: %s", value);

    char attr_path[ATTR_PATH_SIZE];
    int len = snprintf(attr_path, sizeof(attr_path), "%s/%s",
                       udev_device_get_syspath(vhci_driver->hc_device), attr_name);
    log_dbg("%s attribute path: %s", attr_name, attr_path);

    // A cut path would name another file.
    if (len < 0 || (size_t)len >= sizeof(attr_path) ||
        write_sysfs_attribute(attr_path, value, strlen(value)) < 0) {
        // errno is kept across logging so the caller sees the cause of the failed write.
        int saved_errno = errno;
        log_dbg("write_sysfs_attribute failed");
        errno = saved_errno;
        return -1;
    }
    return 0;
}

// Reads the connection record of a port: host, service and remote bus ID.
int read_record(int rhport, char* host, size_t host_len, char* port, size_t port_len, char* busid) {
    char path[PATH_MAX + 1];
    if (vhci_record_path(path, sizeof(path), rhport) < 0) {
        return -1;
    }

    FILE* file = fopen(path, "r");
    if (!file) {
        log_err("fopen");
        return -1;
    }

    char buffer[NI_MAXHOST + NI_MAXSERV + SYSFS_BUS_ID_SIZE + 4];
    char* line = fgets(buffer, sizeof(buffer), file);
    fclose(file);
    if (!line) {
        log_err("fgets");
        return -1;
    }

    // Each part must end with its delimiter and fit its buffer.
    const struct {
        char delimiter;
        size_t size;
    } parts[] = {{' ', host_len}, {' ', port_len}, {'\n', SYSFS_BUS_ID_SIZE}};
    const char* start = buffer;
    // Any part that is too long or lacks its delimiter fails here, so the sscanf below never cuts
    // a field. A line longer than buffer is cut by fgets, loses its final newline and fails too.
    for (const auto& part : parts) {
        const char* end = strchr(start, part.delimiter);
        if (!end || (size_t)(end - start) >= part.size) {
            return -1;
        }
        start = end + 1;
    }

    char format[32];
    // The widths leave room for each NUL: for host_len 10 and port_len 6, the format starts "%9s
    // %5s ".
    snprintf(format, sizeof(format), "%%%zus %%%zus %%%zus\n", host_len - 1, port_len - 1,
             SYSFS_BUS_ID_SIZE - 1);
    if (sscanf(buffer, format, host, port, busid) != 3) {
        log_err("sscanf");
        return -1;
    }
    return 0;
}

} // namespace

int vhci_record_path(char* path, size_t len, int rhport) {
    // Port 3 gives "/var/run/vhci_hcd/port3".
    int ret = snprintf(path, len, VHCI_STATE_PATH "/port%d", rhport);
    return ret < 0 || (size_t)ret >= len ? -1 : 0;
}

int usbip_vhci_driver_open(void) {
    udev_context = udev_new();
    if (!udev_context) {
        log_err("udev_new failed");
        return -1;
    }

    struct udev_device* hc_device = udev_device_new_from_subsystem_sysname(
        udev_context, USBIP_VHCI_BUS_TYPE, USBIP_VHCI_DEVICE_NAME);
    if (!hc_device) {
        log_err("udev_device_new_from_subsystem_sysname failed");
        // No record table exists yet, so only the context is released.
        release_driver(NULL);
        return -1;
    }

    if (open_driver(hc_device) != 0) {
        release_driver(hc_device);
        return -1;
    }
    return 0;
}

// Does nothing when no open succeeded or the driver is already closed.
void usbip_vhci_driver_close(void) {
    if (!vhci_driver) {
        return;
    }
    release_driver(vhci_driver->hc_device);
}

int usbip_vhci_refresh_device_list(void) {
    // The handle is renewed first so that the status is read afresh. Returns -1 also when the
    // driver is not open.
    if (!vhci_driver || renew_hc_device() != 0 || refresh_imported_device_list() != 0) {
        log_dbg("failed to refresh device list");
        return -1;
    }
    return 0;
}

int usbip_vhci_get_free_port(uint32_t speed) {
    if (!vhci_driver) {
        return -1;
    }
    // Only USB_SPEED_SUPER maps to the super-speed hub; any other speed takes a high-speed port.
    // Returns the first free port of that hub.
    const enum hub_speed hub = speed == USB_SPEED_SUPER ? HUB_SPEED_SUPER : HUB_SPEED_HIGH;
    for (int i = 0; i < vhci_driver->nports; i++) {
        const struct usbip_imported_device* idev = &vhci_driver->idev[i];
        if (idev->hub == hub && idev->status == VDEV_ST_NULL) {
            return idev->port;
        }
    }
    return -1;
}

int usbip_vhci_attach_device2(uint8_t port, int sockfd, uint32_t devid, uint32_t speed) {
    char buff[ATTR_VALUE_SIZE];
    // For port 3, sockfd 7, devid 0x00020005 and speed 3, the command is "3 7 131077 3", with
    // devid written in decimal.
    snprintf(buff, sizeof(buff), "%u %d %u %u", port, sockfd, devid, speed);

    if (write_vhci_attribute("attach", buff) != 0) {
        return -1;
    }
    log_dbg("attached port: %d", port);
    return 0;
}

int usbip_vhci_attach_device(uint8_t port, int sockfd, uint8_t busnum, uint8_t devnum,
                             uint32_t speed) {
    uint32_t devid = ((uint32_t)busnum << 16) | devnum;
    return usbip_vhci_attach_device2(port, sockfd, devid, speed);
}

int usbip_vhci_detach_device(uint8_t port) {
    char buff[ATTR_VALUE_SIZE];
    snprintf(buff, sizeof(buff), "%u", port);

    if (write_vhci_attribute("detach", buff) != 0) {
        return -1;
    }
    log_dbg("detached port: %d", port);
    return 0;
}

int usbip_vhci_imported_device_dump(struct usbip_imported_device* idev) {
    // Free and unassigned ports print nothing and still return 0.
    if (idev->status == VDEV_ST_NULL || idev->status == VDEV_ST_NOTASSIGNED) {
        return 0;
    }

    char host[NI_MAXHOST] = "unknown host";
    char serv[NI_MAXSERV] = "unknown port";
    char remote_busid[SYSFS_BUS_ID_SIZE];
    const bool have_record =
        read_record(idev->port, host, sizeof(host), serv, sizeof(serv), remote_busid) == 0;
    // A missing record still prints the port, speed and product; only the connection line changes.
    if (!have_record) {
        log_err("read_record");
    }

    printf("Port %02d: <%s> at %s\n", idev->port, usbip_status_string(idev->status),
           usbip_speed_string(idev->udev.speed));

    char product_name[PRODUCT_NAME_SIZE];
    usbip_names_get_product(product_name, sizeof(product_name), idev->udev.idVendor,
                            idev->udev.idProduct);
    printf("       %s\n", product_name);

    if (have_record) {
        printf("%10s -> usbip://%s:%s/%s\n", idev->udev.busid, host, serv, remote_busid);
    } else {
        printf("%10s -> unknown host, remote port and remote busid\n", idev->udev.busid);
    }
    printf("%10s -> remote bus/dev %03d/%03d\n", " ", idev->busnum, idev->devnum);
    return 0;
}

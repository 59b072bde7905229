/*
 * Maintains the exporting side's list of devices held by a host driver and gives a chosen device's
 * socket to the kernel. usbip_generic_driver_open creates the shared udev_context and scans the
 * driver's subsystem. It keeps each device that is_my_device accepts as a heap record with its
 * interface records appended. Refreshing empties and rebuilds the list, while closing frees every
 * record and releases udev_context. usbip_export_device writes the socket number to usbip_sockfd
 * only when the status read at scan time is SDEV_ST_AVAILABLE.
 */
#include "derovored/usbip/backend/linux/usbip_host_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <libudev.h>

#include "derovored/usbip/backend/linux/sysfs_utils.h"

namespace {

// Reads only the first byte of usbip_status and maps a digit to its value. "1\n" gives 1, and an
// empty read or a non-digit byte gives 0.
int32_t read_attr_usbip_status(usbip_usb_device* udev) {
    char status_attr_path[SYSFS_PATH_MAX];
    const int size =
        snprintf(status_attr_path, sizeof(status_attr_path), "%s/usbip_status", udev->path);
    if (size < 0 || static_cast<unsigned int>(size) >= sizeof(status_attr_path)) {
        log_err("usbip_status path length %i >= %lu or < 0", size,
                static_cast<unsigned long>(sizeof(status_attr_path)));
        return -1;
    }
    const int fd = open(status_attr_path, O_RDONLY);
    if (fd < 0) {
        log_err("error opening attribute %s", status_attr_path);
        return -1;
    }
    char status = 0;
    if (read(fd, &status, 1) < 0) {
        log_err("error reading attribute %s", status_attr_path);
        close(fd);
        return -1;
    }
    close(fd);
    return (status >= '0' && status <= '9') ? status - '0' : 0;
}

// Unlinks the node before freeing, so the record must be in a list or have had list_init applied
// to its node.
void usbip_exported_device_destroy(usbip_exported_device* edev) {
    list_del(&edev->node);
    udev_device_unref(edev->sudev);
    free(edev);
}

// Fills the fixed part, then grows the allocation once for the interfaces.
bool fill_exported_device(usbip_host_driver* hdriver, usbip_exported_device** pedev,
                          const char* sdevpath) {
    usbip_exported_device* edev = *pedev;
    // sudev is kept for the record's lifetime and released when the record is destroyed.
    edev->sudev = udev_device_new_from_syspath(udev_context, sdevpath);
    if (!edev->sudev) {
        log_err("udev_device_new_from_syspath: %s", sdevpath);
        return false;
    }
    if (hdriver->ops.read_device(edev->sudev, &edev->udev) < 0)
        return false;
    edev->status = read_attr_usbip_status(&edev->udev);
    if (edev->status < 0)
        return false;

    // Adds 4 bytes per interface to the fixed part, so 3 interfaces add 12 bytes.
    const size_t size =
        sizeof(usbip_exported_device) + edev->udev.bNumInterfaces * sizeof(usbip_usb_interface);
    auto* grown = static_cast<usbip_exported_device*>(realloc(edev, size));
    if (!grown) {
        log_dbg("realloc failed");
        return false;
    }
    *pedev = edev = grown;
    // Interfaces that cannot be read, and every padding byte, go out as zeros
    // rather than as stale heap bytes.
    memset(edev->uinf, 0, edev->udev.bNumInterfaces * sizeof(usbip_usb_interface));
    // read_interface is optional and its failures are ignored. A record that cannot be read simply
    // stays zeroed.
    for (int i = 0; i < edev->udev.bNumInterfaces && hdriver->ops.read_interface; i++)
        hdriver->ops.read_interface(&edev->udev, i, &edev->uinf[i]);
    return true;
}

usbip_exported_device* usbip_exported_device_new(usbip_host_driver* hdriver, const char* sdevpath) {
    auto* edev = static_cast<usbip_exported_device*>(calloc(1, sizeof(usbip_exported_device)));
    if (!edev)
        return nullptr;
    // On failure, edev already points to the latest block, so the block freed here is the right
    // one even after a realloc.
    if (!fill_exported_device(hdriver, &edev, sdevpath)) {
        if (edev->sudev)
            udev_device_unref(edev->sudev);
        free(edev);
        return nullptr;
    }
    // The node is initialised only for a record that will be kept.
    list_init(&edev->node);
    return edev;
}

bool is_exported(usbip_host_driver* hdriver, const char* path) {
    struct udev_device* dev = udev_device_new_from_syspath(udev_context, path);
    if (!dev)
        return false;
    const bool mine = hdriver->ops.is_my_device(dev);
    udev_device_unref(dev);
    return mine;
}

int refresh_exported_devices(usbip_host_driver* hdriver) {
    struct udev_enumerate* enumerate = udev_enumerate_new(udev_context);
    udev_enumerate_add_match_subsystem(enumerate, hdriver->udev_subsystem);
    udev_enumerate_scan_devices(enumerate);

    struct udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
        const char* path = udev_list_entry_get_name(entry);
        if (!is_exported(hdriver, path))
            continue;
        usbip_exported_device* edev = usbip_exported_device_new(hdriver, path);
        if (!edev) {
            log_dbg("usbip_exported_device_new failed");
            // A device that cannot be read is skipped and does not abort the scan, so the scan
            // always returns 0.
            continue;
        }
        list_add(&edev->node, &hdriver->edev_list);
        hdriver->ndevs++;
    }
    udev_enumerate_unref(enumerate);
    return 0;
}

void destroy_all(usbip_host_driver* hdriver) {
    // Each destroy unlinks one record, so taking the head repeatedly empties the list.
    while (!list_empty(&hdriver->edev_list))
        usbip_exported_device_destroy(edev_of(hdriver->edev_list.next));
    hdriver->ndevs = 0;
    list_init(&hdriver->edev_list);
}

} // namespace

int usbip_generic_driver_open(usbip_host_driver* hdriver) {
    udev_context = udev_new();
    if (!udev_context) {
        log_err("udev_new failed");
        return -1;
    }
    // On failure the context is released and reset to null, so a later open starts fresh.
    if (refresh_exported_devices(hdriver) < 0) {
        udev_unref(udev_context);
        udev_context = nullptr;
        return -1;
    }
    return 0;
}

void usbip_generic_driver_close(usbip_host_driver* hdriver) {
    if (!hdriver)
        return;
    destroy_all(hdriver);
    // Resetting udev_context to null lets the importing side's driver create its own context
    // afterwards.
    udev_unref(udev_context);
    udev_context = nullptr;
}

int usbip_generic_refresh_device_list(usbip_host_driver* hdriver) {
    destroy_all(hdriver);
    return refresh_exported_devices(hdriver) < 0 ? -1 : 0;
}

// Returns the num-th record counted from the head. A negative num, or one at or past the count,
// gives null.
usbip_exported_device* usbip_generic_get_device(usbip_host_driver* hdriver, int num) {
    int count = 0;
    for (list_head* pos = hdriver->edev_list.next; pos != &hdriver->edev_list; pos = pos->next)
        if (num == count++)
            return edev_of(pos);
    return nullptr;
}

int usbip_export_device(usbip_exported_device* edev, int sockfd) {
    // status is the snapshot taken at scan time. SDEV_ST_USED and SDEV_ST_ERROR come back as their
    // own positive values, and any other unavailable state as -1.
    if (edev->status != SDEV_ST_AVAILABLE) {
        log_dbg("device not available: %s", edev->udev.busid);
        switch (edev->status) {
        case SDEV_ST_USED:
            log_dbg("status SDEV_ST_USED");
            return SDEV_ST_USED;
        case SDEV_ST_ERROR:
            log_dbg("status SDEV_ST_ERROR");
            return SDEV_ST_ERROR;
        default:
            log_dbg("status unknown: 0x%x", static_cast<unsigned int>(edev->status));
            return -1;
        }
    }

    char attr_path[SYSFS_PATH_MAX];
    const int size =
        snprintf(attr_path, sizeof(attr_path), "%s/%s", edev->udev.path, "usbip_sockfd");
    if (size < 0 || static_cast<unsigned int>(size) >= sizeof(attr_path)) {
        log_err("exported device path length %i >= %lu or < 0", size,
                static_cast<unsigned long>(sizeof(attr_path)));
        return -1;
    }

    // 30 bytes hold any int in decimal plus the newline and the NUL.
    char sockfd_buff[30];
    const int len = snprintf(sockfd_buff, sizeof(sockfd_buff), "%d\n", sockfd);
    // The newline is part of the written length, so sockfd 7 writes "7\n", 2 bytes.
    if (write_sysfs_attribute(attr_path, sockfd_buff, static_cast<size_t>(len)) < 0) {
        log_err("write_sysfs_attribute failed: sockfd %s to %s", sockfd_buff, attr_path);
        return -1;
    }
    log_info("connect: %s", edev->udev.busid);
    return 0;
}

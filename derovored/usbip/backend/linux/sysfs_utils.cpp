/*
 * Writes a value to one sysfs attribute file, returning 0, or -1 with errno as the failing open or
 * write set it.
 */
#include "derovored/usbip/backend/linux/sysfs_utils.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "derovored/usbip/spdlog_wrapper.h"

int write_sysfs_attribute(const char* attr_path, const char* new_value, size_t len) {
    const int fd = open(attr_path, O_WRONLY);
    if (fd < 0) {
        // Logging and closing must not change errno: the caller reports it.
        const int saved = errno;
        log_dbg("error opening attribute %s", attr_path);
        errno = saved;
        return -1;
    }
    // One write call; only a negative return counts as failure.
    if (write(fd, new_value, len) < 0) {
        const int saved = errno;
        log_dbg("error writing to attribute %s", attr_path);
        close(fd);
        errno = saved;
        return -1;
    }
    close(fd);
    return 0;
}

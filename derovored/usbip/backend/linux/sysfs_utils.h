#pragma once

#include <cstddef>

// The backend's one writer of sysfs attributes: one write of len bytes, no
// NUL or newline added; a short write counts as success. 0, or -1 after a
// log line, with errno left for the caller's own message.
int write_sysfs_attribute(const char* attr_path, const char* new_value, size_t len);

#pragma once

// printf-style logging of the USB/IP backend into the process's default
// logger. Each call makes one record, formatted into a 1024-byte buffer
// (longer texts are cut to 1023 characters) and logged literally.

void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Logged at info level, like log_info: the service runs at info.
void log_dbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_err(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/*
 * printf-style log functions over spdlog's default logger. Each formats its arguments into a
 * 1024-byte stack buffer and hands the result to the logger as a single argument: log_info and
 * log_dbg at info level, log_err at err level.
 */
#include "derovored/usbip/spdlog_wrapper.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

namespace {

// Messages longer than 1023 characters are cut.
const uint16_t BUF_SZ = 1024;

// Consumes args once; each caller starts and ends the va_list around the call.
__attribute__((format(printf, 3, 0))) void log_formatted(const spdlog::source_loc& where,
                                                         spdlog::level::level_enum level,
                                                         const char* fmt, va_list args) {
    // After the logger is torn down there is nowhere to log to; never crash.
    spdlog::logger* logger = spdlog::default_logger_raw();
    if (logger == nullptr) {
        return;
    }
    char buf[BUF_SZ];
    // Zeroed so the buffer holds an empty string if vsnprintf fails.
    std::memset(buf, 0, sizeof(buf));
    std::vsnprintf(buf, sizeof(buf), fmt, args);
    // "{}" keeps braces in the backend's text literal.
    logger->log(where, level, "{}", static_cast<const char*>(buf));
}

} // namespace

void log_info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_formatted(spdlog::source_loc{__FILE__, __LINE__, "log_info"}, spdlog::level::info, fmt,
                  args);
    va_end(args);
}

void log_dbg(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_formatted(spdlog::source_loc{__FILE__, __LINE__, "log_dbg"}, spdlog::level::info, fmt,
                  args);
    va_end(args);
}

void log_err(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    log_formatted(spdlog::source_loc{__FILE__, __LINE__, "log_err"}, spdlog::level::err, fmt, args);
    va_end(args);
}

/*
 * Forwards records and flushes to the wrapped console sink one at a time, checking the stream's
 * error flag after each; after an EPIPE failure they are dropped, while pattern and formatter
 * changes still pass straight through.
 */
#include "derovored/client/tvpc_console_sink.h"

#include <cerrno>
#include <utility>

namespace telvaron::periphery {

ConsoleSink::ConsoleSink(spdlog::sink_ptr console, std::FILE* stream)
    : m_Console(std::move(console)), m_Stream(stream) {}

template <typename Write> void ConsoleSink::write(Write&& write) {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Gone) {
        return;
    }
    // Cleared first so that an errno left by earlier calls cannot be read as this write's EPIPE.
    errno = 0;
    write();
    if (std::ferror(m_Stream)) {
        // Nothing resets m_Gone, so the console stays skipped for the sink's lifetime.
        m_Gone = errno == EPIPE;
        // Any other failure may pass (a full disk under a redirected console).
        std::clearerr(m_Stream);
    }
}

void ConsoleSink::log(const spdlog::details::log_msg& msg) {
    write([&] { m_Console->log(msg); });
}

void ConsoleSink::flush() {
    write([&] { m_Console->flush(); });
}

void ConsoleSink::set_pattern(const std::string& pattern) {
    m_Console->set_pattern(pattern);
}

void ConsoleSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    m_Console->set_formatter(std::move(formatter));
}

} // namespace telvaron::periphery

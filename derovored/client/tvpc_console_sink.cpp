#include "derovored/client/tvpc_console_sink.h"

#include <cerrno>
#include <utility>

namespace telvaron::periphery {

ConsoleSink::ConsoleSink(spdlog::sink_ptr console, std::FILE* stream)
    : m_console(std::move(console)), m_stream(stream) {}

template <typename Write> void ConsoleSink::write(Write&& write) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone) {
        return;
    }
    errno = 0;
    write();
    if (std::ferror(m_stream)) {
        m_gone = errno == EPIPE;
        // Any other failure may pass (a full disk under a redirected console).
        std::clearerr(m_stream);
    }
}

void ConsoleSink::log(const spdlog::details::log_msg& msg) {
    write([&] { m_console->log(msg); });
}

void ConsoleSink::flush() {
    write([&] { m_console->flush(); });
}

void ConsoleSink::set_pattern(const std::string& pattern) {
    m_console->set_pattern(pattern);
}

void ConsoleSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    m_console->set_formatter(std::move(formatter));
}

} // namespace telvaron::periphery

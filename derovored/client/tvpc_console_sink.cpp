#include "derovored/client/tvpc_console_sink.h"

#include "derovored/client/tvpc_sigpipe_guard.h"

#include <utility>

namespace telvaron::periphery {

ConsoleSink::ConsoleSink(spdlog::sink_ptr console) : m_console(std::move(console)) {}

template <typename Write> void ConsoleSink::write(Write&& write) {
    if (m_gone) {
        return;
    }
    SigpipeGuard guard;
    write();
    if (guard.consumeRaised()) {
        m_gone = true;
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

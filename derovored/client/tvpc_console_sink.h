#pragma once

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <memory>
#include <string>

namespace telvaron::periphery {

// Wraps a console sink so that losing the console never ends the service:
// each record is written as the wrapped sink writes it (at once, in its
// pattern) with SIGPIPE blocked for the writing thread; once a write finds
// the reader gone, the console is left alone for good and the other sinks
// of the logger go on.
class ConsoleSink final : public spdlog::sinks::sink {
public:
    explicit ConsoleSink(spdlog::sink_ptr console);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    template <typename Write> void write(Write&& write);

    spdlog::sink_ptr m_console;
    std::atomic<bool> m_gone{false};
};

} // namespace telvaron::periphery

#pragma once

#include <spdlog/sinks/sink.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace telvaron::periphery {

// Wraps a console sink so that a console that goes away costs nothing more:
// each record is written as the wrapped sink writes it (at once, in its
// pattern) until a write to `stream` fails with EPIPE; from then on the
// console is left alone and the other sinks of the logger go on. SIGPIPE is
// blocked in the service, so the failed write itself ends nothing.
class ConsoleSink final : public spdlog::sinks::sink {
public:
    ConsoleSink(spdlog::sink_ptr console, std::FILE* stream);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

private:
    template <typename Write> void write(Write&& write);

    spdlog::sink_ptr m_Console;
    std::FILE* m_Stream;
    // A write and the look at its result, one thread at a time.
    std::mutex m_Mutex;
    bool m_Gone = false;
};

} // namespace telvaron::periphery

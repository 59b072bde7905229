/*
 * Captures log records in memory: a LogCapture installs a default spdlog logger whose single sink
 * is the nested Sink, and puts the old default back when it ends. spdlog calls sink_it_ with the
 * base sink's mutex_ held, and records() and clear() take that same mutex, so tests can read while
 * other threads log. Every query method works on the copy that records() returns.
 */
#include "tests/support/log_capture.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace telvaron::test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return m_Records;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        m_Records.clear();
    }

protected:
    // formatter_ carries the pattern set on the logger, so text is the whole formatted line;
    // trailing newline and carriage-return characters are stripped from it.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string text(formatted.data(), formatted.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }

        LogRecord record;
        record.level = msg.level;
        record.message.assign(msg.payload.data(), msg.payload.size());
        // A record logged without a source location has null pointers here, kept as empty strings.
        record.file = msg.source.filename != nullptr ? msg.source.filename : "";
        record.line = msg.source.line;
        record.function = msg.source.funcname != nullptr ? msg.source.funcname : "";
        record.text = std::move(text);
        m_Records.push_back(std::move(record));
    }

    void flush_() override {}

private:
    std::vector<LogRecord> m_Records;
};

// The previous default logger is taken before the new one replaces it; at level info, debug and
// trace calls are dropped.
LogCapture::LogCapture() : m_Sink(std::make_shared<Sink>()), m_Previous(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>(LOGGER_NAME, m_Sink);
    logger->set_pattern(PATTERN);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(m_Previous);
}

std::vector<LogRecord> LogCapture::records() const {
    return m_Sink->records();
}

std::vector<LogRecord> LogCapture::recordsAt(spdlog::level::level_enum level) const {
    std::vector<LogRecord> out;
    // records() returns a copy, so its elements can be moved out.
    for (auto& record : records()) {
        if (record.level == level) {
            out.push_back(std::move(record));
        }
    }
    return out;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& record : records()) {
        out.push_back(record.message);
    }
    return out;
}

bool LogCapture::contains(const std::string& message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

void LogCapture::clear() {
    m_Sink->clear();
}

} // namespace telvaron::test

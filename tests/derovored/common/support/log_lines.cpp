/*
 * Captures every record of the spdlog default logger in memory for tests. The constructor installs
 * a logger whose only sink is a LogLines::Sink and keeps the previous default logger, which the
 * destructor puts back. The sink stores each record as a LogLine and then runs the hook. Readers
 * get a copy of the lines taken under the sink's mutex, and contains and waitFor search those
 * copies.
 */
#include "tests/derovored/common/support/log_lines.h"

#include "tests/derovored/common/support/shm_test_support.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

namespace telvaron::test {

class LogLines::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return m_Lines;
    }

    void setHook(Hook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        m_Hook = std::move(hook);
    }

protected:
    // base_sink takes mutex_ before calling this, so m_Lines and m_Hook are guarded here and the
    // hook runs while that lock is held.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        LogLine line{msg.level, std::string(msg.payload.data(), msg.payload.size()), ""};
        if (msg.source.filename != nullptr) {
            line.file = msg.source.filename;
            // find_last_of gives npos when there is no slash, and npos + 1 wraps to 0, so a bare
            // name is kept whole; "src/a.cpp" becomes "a.cpp".
            line.file = line.file.substr(line.file.find_last_of('/') + 1);
        }
        m_Lines.push_back(line);
        if (m_Hook) {
            m_Hook(line);
        }
    }

    void flush_() override {}

private:
    std::vector<LogLine> m_Lines;
    Hook m_Hook;
};

LogLines::LogLines() : m_Sink(std::make_shared<Sink>()), m_Previous(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("tv-periphery-client", m_Sink);
    // At info level, debug and trace records are dropped by the logger and never reach the sink.
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
}

LogLines::~LogLines() {
    spdlog::set_default_logger(m_Previous);
}

std::vector<LogLine> LogLines::lines() const {
    return m_Sink->lines();
}

std::vector<std::string> LogLines::messages() const {
    std::vector<std::string> messages;
    for (const auto& line : lines()) {
        messages.push_back(line.message);
    }
    return messages;
}

bool LogLines::contains(const std::string& message) const {
    const auto all = messages();
    return std::find(all.begin(), all.end(), message) != all.end();
}

bool LogLines::waitFor(const std::string& message, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return contains(message); }, limit);
}

void LogLines::setHook(Hook hook) {
    m_Sink->setHook(std::move(hook));
}

} // namespace telvaron::test

#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace telvaron::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string message;
    std::string file; // base name of the source file, empty without a location
};

// While alive, the default logger keeps its records in memory. Create it before
// any thread that logs and destroy it after they have ended.
class LogLines {
public:
    using Hook = std::function<void(const LogLine&)>;

    LogLines();
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<LogLine> lines() const;
    std::vector<std::string> messages() const;
    bool contains(const std::string& message) const;
    // Polls until a line with this message is logged or the limit passes.
    bool waitFor(const std::string& message, std::chrono::milliseconds limit) const;
    // Runs on the logging thread for every later record, before it returns.
    void setHook(Hook hook);

    class Sink;

private:
    std::shared_ptr<Sink> m_Sink;
    std::shared_ptr<spdlog::logger> m_Previous;
};

} // namespace telvaron::test

#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace telvaron::test {

// One record as the logger received it.
struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;  // the formatted message (%v)
    std::string file;     // source file as logged (full path), empty without location
    int line = 0;         // source line, 0 without location
    std::string function; // source function, empty without location
    std::string text;     // the whole line in the service's pattern, newline stripped
};

// While alive, the process's default logger is a logger named
// "tv-periphery-client" at level info, with the service's pattern, whose only
// sink keeps every record in memory. The previous default logger comes back
// on destruction. Thread-safe: records may be logged from any thread.
//
//   LogCapture logs;
//   log_err("boom %d", 1);
//   EXPECT_EQ(logs.messages(), std::vector<std::string>{"boom 1"});
class LogCapture {
public:
    static constexpr const char* LOGGER_NAME = "tv-periphery-client";
    static constexpr const char* PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%t] [%s:%#] [%l] %v";

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // A copy of the records so far, oldest first.
    std::vector<LogRecord> records() const;
    // The records at `level` only, oldest first.
    std::vector<LogRecord> recordsAt(spdlog::level::level_enum level) const;
    // Only the messages, oldest first.
    std::vector<std::string> messages() const;
    // True when some record's message equals `message` exactly.
    bool contains(const std::string& message) const;
    void clear();

    class Sink;

private:
    std::shared_ptr<Sink> m_Sink;
    std::shared_ptr<spdlog::logger> m_Previous;
};

} // namespace telvaron::test

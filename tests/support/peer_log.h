#pragma once

#include <string>
#include <vector>

namespace telvaron::test {

// One line of the service's log in its pattern
// "[%Y-%m-%d %H:%M:%S.%e] [%n] [%t] [%s:%#] [%l] %v".
struct ServiceLogLine {
    std::string logger;
    std::string file; // base name; empty for a line without source location
    std::string line; // empty for a line without source location
    std::string level;
    std::string message;
};

// The lines of `text` that follow the pattern whole (date, time with
// milliseconds, numeric thread ID); other lines are left out. Lines are
// split at newlines only, so messages may hold NUL characters.
std::vector<ServiceLogLine> parseServiceLog(const std::string& text);

// The messages of the lines logged at `level` from `file` ("" for lines
// without source location; "*" for any).
std::vector<std::string> messagesOf(const std::vector<ServiceLogLine>& lines,
                                    const std::string& level, const std::string& file = "*");

// Number of lines whose message is exactly `message`.
size_t countMessage(const std::vector<ServiceLogLine>& lines, const std::string& message);

// The service's log files under /var/log/Telvaron, concatenated in name order.
std::string readServiceLogFiles();
// Their names, without the folder.
std::vector<std::string> serviceLogFileNames();

} // namespace telvaron::test

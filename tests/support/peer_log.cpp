/*
 * Reads the service's log back: readServiceLogFiles joins every file of the log folder in sorted
 * name order, and parseServiceLog splits the text at newlines and keeps only lines whose header
 * matches the service's pattern. messagesOf and countMessage then filter the parsed lines by level
 * and file, or by exact message.
 */
#include "tests/support/peer_log.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace telvaron::test {

namespace {

const std::regex& headerPattern() {
    static const std::regex pattern(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )"
                                    R"(\[([^\]]*)\] \[\d+\] \[([^\]:]*):(\d*)\] \[(\w+)\] )");
    return pattern;
}

constexpr const char* LOG_DIR = "/var/log/Telvaron";

} // namespace

std::vector<ServiceLogLine> parseServiceLog(const std::string& text) {
    std::vector<ServiceLogLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        std::smatch match;
        if (std::regex_search(line, match, headerPattern())) {
            lines.push_back({match[1], match[2], match[3], match[4], match.suffix()});
        }
        // A final line without a newline is still read; a trailing newline ends the loop without
        // adding an empty line.
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> messagesOf(const std::vector<ServiceLogLine>& lines,
                                    const std::string& level, const std::string& file) {
    std::vector<std::string> result;
    for (const auto& line : lines) {
        if (line.level == level && (file == "*" || line.file == file)) {
            result.push_back(line.message);
        }
    }
    return result;
}

size_t countMessage(const std::vector<ServiceLogLine>& lines, const std::string& message) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const ServiceLogLine& line) { return line.message == message; });
}

std::vector<std::string> serviceLogFileNames() {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error_code overload a missing folder gives no names instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(LOG_DIR, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorting fixes the order in which readServiceLogFiles joins the files.
    std::sort(names.begin(), names.end());
    return names;
}

std::string readServiceLogFiles() {
    std::string text;
    for (const auto& name : serviceLogFileNames()) {
        std::ifstream in(std::string(LOG_DIR) + "/" + name, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

} // namespace telvaron::test

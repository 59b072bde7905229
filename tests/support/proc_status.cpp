#include "tests/support/proc_status.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace telvaron::test {

namespace {

// Fields of /proc/PID/stat after the command's closing parenthesis: state is
// the first, utime the 12th and stime the 13th.
constexpr int UTIME_AFTER_COMMAND = 12;

} // namespace

std::map<int, std::string> socketDescriptors(pid_t pid) {
    std::map<int, std::string> sockets;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // A descriptor closed while the folder is read has no target any more.
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) {
            sockets[std::stoi(entry.path().filename())] = target.string();
        }
    }
    return sockets;
}

std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command may hold blanks and parentheses; the last ')' ends it.
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string skipped;
    for (int i = 1; i < UTIME_AFTER_COMMAND; ++i) {
        fields >> skipped;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    fields >> utime >> stime;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((utime + stime) * 1000 / ticksPerSecond);
}

} // namespace telvaron::test

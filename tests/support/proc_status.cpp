/*
 * Reads a process's state from the text files under /proc/PID and parses each into plain values:
 * descriptor links and fdinfo flags, processor time from stat, the system call each thread is
 * blocked in, and the file mappings from maps. The functions share no state and can be called in
 * any order. A process that has gone gives an empty result or nullopt, and cpuTime() then gives 0
 * ms.
 */
#include "tests/support/proc_status.h"

#include <fcntl.h>
#include <sys/syscall.h>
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

// One error code serves the listing and each link; a missing folder leaves the loop with nothing
// to visit. The prefix test keeps only targets that start with "socket:".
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

// Reads fdinfo's name and value pairs, such as "pos:" and its value, until the "flags:" pair. A
// closed descriptor has neither link nor fdinfo, so the link's error or an unmatched name gives
// nullopt.
std::optional<OpenDescriptor> openDescriptor(pid_t pid, int fd) {
    const std::string process = "/proc/" + std::to_string(pid);
    std::error_code error;
    const auto target = std::filesystem::read_symlink(process + "/fd/" + std::to_string(fd), error);
    // "flags:\t0100001", in octal.
    std::ifstream info(process + "/fdinfo/" + std::to_string(fd));
    std::string name;
    std::string flags;
    while (info >> name >> flags && name != "flags:") {
    }
    if (error || name != "flags:") {
        return std::nullopt;
    }
    // The flags are octal and the mask keeps the access mode: "0100001" gives O_WRONLY.
    return OpenDescriptor{target.string(),
                          static_cast<int>(std::stol(flags, nullptr, 8)) & O_ACCMODE};
}

std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command may hold blanks and parentheses; the last ')' ends it.
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string skipped;
    // Eleven fields are skipped, the state first, so the next two reads take utime and stime. With
    // 150 and 50 ticks at 100 ticks per second the result is 200 * 1000 / 100 = 2000 ms.
    for (int i = 1; i < UTIME_AFTER_COMMAND; ++i) {
        fields >> skipped;
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    fields >> utime >> stime;
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((utime + stime) * 1000 / ticksPerSecond);
}

std::vector<BlockedCall> blockedCalls(pid_t pid) {
    std::vector<BlockedCall> calls;
    std::error_code error;
    const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task",
                                                    error);
    if (error) {
        return calls;
    }
    for (const auto& task : tasks) {
        // "NR ARG0 ..." (arguments in hex) for a thread blocked in a system
        // call, "-1 ..." outside one, "running" while it runs.
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        std::string argument;
        // A thread outside a system call reads "-1" and one that runs reads "running", which fails
        // to parse as a number; both are skipped. The thread id is the task folder's name, and
        // base 16 also takes a "0x" prefix.
        if (syscall >> number >> argument && number >= 0) {
            calls.push_back({static_cast<pid_t>(std::stol(task.path().filename())), number,
                             static_cast<uintptr_t>(std::stoull(argument, nullptr, 16))});
        }
    }
    return calls;
}

std::vector<uintptr_t> blockedFutexes(pid_t pid) {
    std::vector<uintptr_t> futexes;
    for (const BlockedCall& call : blockedCalls(pid)) {
        // The first argument of a futex call is the address of its futex word.
        if (call.number == SYS_futex) {
            futexes.push_back(call.firstArgument);
        }
    }
    return futexes;
}

std::vector<uintptr_t> mappingStarts(pid_t pid, const std::string& path) {
    std::vector<uintptr_t> result;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        // "START-END PERMS OFFSET DEV INODE PATH"
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, file;
        // Lines without a path stop the extraction and are skipped. An offset of 0 keeps only
        // mappings that begin at the file's start, one per address where it is mapped.
        if (fields >> range >> perms >> offset >> device >> inode >> file && file == path &&
            std::stoull(offset, nullptr, 16) == 0) {
            result.push_back(std::stoull(range.substr(0, range.find('-')), nullptr, 16));
        }
    }
    return result;
}

} // namespace telvaron::test

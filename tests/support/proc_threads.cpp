/*
 * Reads two things from /proc for a process: from each task's syscall file, the futex words its
 * threads are blocked on, and from maps, the addresses where a file is mapped from its start. A
 * process that has gone gives empty lists.
 */
#include "tests/support/proc_threads.h"

#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace telvaron::test {

std::vector<uintptr_t> blockedFutexes(pid_t pid) {
    std::vector<uintptr_t> result;
    std::error_code error;
    const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task",
                                                    error);
    if (error) {
        return result;
    }
    for (const auto& task : tasks) {
        // "NR ARG0 ..." in hex for a thread blocked in a system call.
        std::ifstream syscall(task.path() / "syscall");
        long number = -1;
        std::string address;
        // Only a number equal to SYS_futex is taken; "running" fails to parse and "-1" never
        // matches.
        if (syscall >> number >> address && number == SYS_futex) {
            result.push_back(std::stoull(address, nullptr, 16));
        }
    }
    return result;
}

std::vector<uintptr_t> mappingStarts(pid_t pid, const std::string& path) {
    std::vector<uintptr_t> result;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        // "START-END PERMS OFFSET DEV INODE PATH"
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, file;
        // Lines without a path fail the extraction; offset 0 keeps only mappings of the file's
        // start.
        if (fields >> range >> perms >> offset >> device >> inode >> file && file == path &&
            std::stoull(offset, nullptr, 16) == 0) {
            result.push_back(std::stoull(range.substr(0, range.find('-')), nullptr, 16));
        }
    }
    return result;
}

} // namespace telvaron::test

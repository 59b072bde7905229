#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace telvaron::test {

// What /proc shows of a running process, as an operator would look at it.

// Its open socket descriptors: descriptor number to "socket:[inode]".
std::map<int, std::string> socketDescriptors(pid_t pid);

// What one descriptor of a process is open on, and how.
struct OpenDescriptor {
    std::string target; // as /proc/PID/fd/N links to it, "/dev/null" for one
    int accessMode;     // O_RDONLY, O_WRONLY or O_RDWR
};

// Descriptor `fd` of `pid`; nullopt when it is closed.
std::optional<OpenDescriptor> openDescriptor(pid_t pid, int fd);

// The processor time that it has used so far, user and system together.
std::chrono::milliseconds cpuTime(pid_t pid);

// A thread blocked in a system call, for tests that must act only while
// threads stand at a known point.
struct BlockedCall {
    pid_t thread;
    long number;             // SYS_...
    uintptr_t firstArgument; // a futex's address, for SYS_futex
};

// The threads of `pid` that are blocked in a system call now.
std::vector<BlockedCall> blockedCalls(pid_t pid);

// The futex words on which threads of `pid` are blocked now.
std::vector<uintptr_t> blockedFutexes(pid_t pid);

// The addresses at which `pid` maps the start of the file `path`.
std::vector<uintptr_t> mappingStarts(pid_t pid, const std::string& path);

} // namespace telvaron::test

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace telvaron::test {

// What /proc tells about another process, for tests that must act only while
// its threads stand at a known point.

// The futex words on which threads of `pid` are blocked now.
std::vector<uintptr_t> blockedFutexes(pid_t pid);

// The addresses at which `pid` maps the start of the file `path`.
std::vector<uintptr_t> mappingStarts(pid_t pid, const std::string& path);

} // namespace telvaron::test

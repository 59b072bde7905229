#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace telvaron::test {

// What /proc shows of a running process, as an operator would look at it.

// Its open socket descriptors: descriptor number to "socket:[inode]".
std::map<int, std::string> socketDescriptors(pid_t pid);

// The processor time that it has used so far, user and system together.
std::chrono::milliseconds cpuTime(pid_t pid);

} // namespace telvaron::test

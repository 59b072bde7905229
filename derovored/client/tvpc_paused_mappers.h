#pragma once

#include <string>
#include <vector>

namespace telvaron::periphery {

// A process that maps the segment and cannot run now: stopped (SIGSTOP, job
// control), traced (a debugger holds it) or in a frozen cgroup. A waiter of
// such a process cannot leave the segment's condition, which holds up every
// broadcast on it until the process goes on.
struct PausedProcess {
    long pid = 0;
    // Its command name, with every byte that is not printable ASCII escaped.
    std::string command;
    // "stopped", "traced" or "frozen".
    std::string state;
};

// The paused processes, other than this one, that map the same object as
// this process's own mapping of the shared-memory segment `segmentName`.
// Reads /proc (and the cgroup files it names); empty when this process maps
// no such segment. Processes that come and go meanwhile are skipped.
std::vector<PausedProcess> pausedMappers(const std::string& segmentName);

// "process 1234 (peer) is stopped", several joined by ", ".
std::string describePaused(const std::vector<PausedProcess>& processes);

} // namespace telvaron::periphery

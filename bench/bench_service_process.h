#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

// The service running as a child process of the benchmarks, with its output
// thrown away: its binary, or a function that stands for it.
namespace telvaron::bench {

// What the kernel counts for a process, all its threads together.
struct ProcessCost {
    double cpuMillis = 0;     // user + system time
    long wakeUps = 0;         // voluntary + involuntary context switches
    long peakResidentKiB = 0; // VmHWM
};

class ServiceProcess {
public:
    explicit ServiceProcess(const std::string& binary);
    // `body` runs in a forked child, which ends with _exit() when it returns,
    // so that nothing of this process's is torn down twice.
    explicit ServiceProcess(const std::function<int()>& body);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    ProcessCost cost() const;
    // The exit status once the process has ended (128 + signal after a
    // signal), without waiting; nullopt while it runs.
    std::optional<int> exitStatus();
    // Waits for the exit; its status, or -1 when `timeout` passed first.
    int waitForExit(std::chrono::milliseconds timeout);

private:
    pid_t m_Pid = -1;
    int m_Status = -1;
};

} // namespace telvaron::bench

#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

// The service binary running as a child process of the benchmarks, with its
// output thrown away.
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
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    ProcessCost cost() const;
    // Waits for the exit; its status, or -1 when `timeout` passed first.
    int waitForExit(std::chrono::milliseconds timeout);

private:
    pid_t m_Pid = -1;
};

} // namespace telvaron::bench

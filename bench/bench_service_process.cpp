/*
 * Forks a child that either execs the service binary or runs a given function, with its standard
 * streams pointed at /dev/null, and keeps its pid until the child is reaped. cost() reads the
 * child's /proc entries: peak resident memory from its status, and CPU time and context switches
 * summed over every thread in its task folder. exitStatus() reaps without blocking and keeps the
 * status, which also stops the destructor from killing the child; waitForExit() polls it.
 */
#include "bench/bench_service_process.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace telvaron::bench {

namespace {

void discardConsole() {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
}

pid_t startChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        discardConsole();
        _exit(body());
    }
    return pid;
}

std::string fileText(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The number after "<name>:" in a /proc status text; 0 when absent.
long statusField(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind at position 0 is a prefix test. std::stol skips the spaces, so "VmHWM:   2048 kB"
        // gives 2048 and the unit is ignored.
        if (line.rfind(name + ":", 0) == 0) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return 0;
}

// Time on a CPU of one thread: the first field of its schedstat, in ns.
double cpuMillis(const std::filesystem::path& task) {
    std::istringstream schedstat(fileText(task / "schedstat"));
    unsigned long long nanos = 0;
    // An unreadable or vanished thread leaves nanos at 0, so it adds nothing.
    schedstat >> nanos;
    return static_cast<double>(nanos) / 1e6;
}

} // namespace

ServiceProcess::ServiceProcess(const std::string& binary)
    : ServiceProcess([binary] {
          execl(binary.c_str(), binary.c_str(), "127.0.0.1", "3240", static_cast<char*>(nullptr));
          // Reached only when execl fails; startChild's _exit turns it into exit status 127.
          return 127;
      }) {}

ServiceProcess::ServiceProcess(const std::function<int()>& body) : m_Pid(startChild(body)) {}

ServiceProcess::~ServiceProcess() {
    // A child that has exited but was not reaped is still a zombie; kill does nothing to it and
    // waitpid reaps it.
    if (m_Pid > 0) {
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
    }
}

ProcessCost ServiceProcess::cost() const {
    ProcessCost cost;
    const std::string proc = "/proc/" + std::to_string(m_Pid);
    cost.peakResidentKiB = statusField(fileText(proc + "/status"), "VmHWM");
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
        cost.cpuMillis += cpuMillis(task.path());
        std::string status = fileText(task.path() / "status");
        cost.wakeUps += statusField(status, "voluntary_ctxt_switches") +
                        statusField(status, "nonvoluntary_ctxt_switches");
    }
    return cost;
}

std::optional<int> ServiceProcess::exitStatus() {
    if (m_Pid <= 0) {
        return m_Status;
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and -1 on error; both give nullopt.
    if (waitpid(m_Pid, &status, WNOHANG) != m_Pid) {
        return std::nullopt;
    }
    // Clearing the pid makes later calls return the kept status and makes the destructor skip
    // kill.
    m_Pid = -1;
    // For example, a child ended by SIGKILL (9) reports 137.
    m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_Status;
}

int ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto status = exitStatus()) {
            return *status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

} // namespace telvaron::bench

#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace telvaron::test {

// How the service is started for a test.
struct ServiceOptions {
    // Path of the service binary.
    std::string binary;
    // The command line after the program name.
    std::vector<std::string> args;
    // Body of a fake `modprobe` shell script put on PATH (its arguments are
    // appended to modprobeCalls()); nullopt: no modprobe on PATH at all.
    std::optional<std::string> modprobeScript = std::string("exit 0");
    // Run under this user and group instead of root.
    std::optional<uid_t> user;
    // Standard output is a pipe whose reader has gone, as after `| head -c 10`
    // has exited; output() then stays empty.
    bool closedOutput = false;
    // Standard error goes where standard output goes, as with `2>&1`.
    bool errorsToOutput = false;
    // Descriptors closed at start, as with `<&-`, `>&-` or `2>&-`.
    std::vector<int> closedDescriptors;
};

// The real service binary, run as a child with its standard output and
// error in files. The child shares the test's mount namespace and
// environment (umockdev's preload and testbed included). A child still
// running at destruction is killed.
class ServiceProcess {
public:
    explicit ServiceProcess(ServiceOptions options = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Its exit status once it has exited within `limit`; nullopt while it
    // runs (or when a signal ended it: see signalled()).
    std::optional<int> awaitExit(std::chrono::milliseconds limit);
    bool running();
    bool signalled() const { return m_Signal != 0; }
    pid_t pid() const { return m_Pid; }
    // Sends `signal` to the child.
    void sendSignal(int signal);

    std::string output() const;
    std::string errors() const;
    // True once the standard output holds `text`.
    bool awaitOutput(const std::string& text, std::chrono::milliseconds limit);
    // The arguments of each modprobe call, one line each.
    std::vector<std::string> modprobeCalls() const;

private:
    void reap(int options);

    std::string m_Dir;
    pid_t m_Pid = -1;
    std::optional<int> m_Status;
    int m_Signal = 0;
};

} // namespace telvaron::test

/*
 * Starts the service binary as a forked child and watches it from the test. The constructor makes
 * a private temporary folder whose bin subfolder is the child's only PATH, and sends the child's
 * standard output and error to files there. reap() records the exit status or the ending signal
 * once, and running(), awaitExit() and the destructor all go through it. The destructor kills a
 * child that still runs and removes the folder.
 */
#include "tests/support/peer_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace telvaron::test {

namespace {

constexpr auto POLL_SLICE = std::chrono::milliseconds(10);

// A file not yet written, such as modprobe.calls before any call, reads as empty text.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Mode 0755, so that a service running under another user can still run the fake modprobe.
void writeExecutable(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
}

// The test's environment with PATH replaced.
std::vector<std::string> environmentWithPath(const std::string& path) {
    // Every PATH entry is dropped and one is appended, so programs that the child runs by bare
    // name are looked up only in the test's bin folder.
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "PATH=", 5) != 0) {
            result.emplace_back(*entry);
        }
    }
    result.push_back("PATH=" + path);
    return result;
}

// The pointers point into `texts`, which must outlive them unchanged; the trailing null ends the
// list as execve expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// The writing end of a pipe whose reading end is closed already.
int closedPipe() {
    // With the reader gone, each write fails with EPIPE or raises SIGPIPE. O_CLOEXEC closes this
    // descriptor at exec, while its dup2 copy on standard output stays open.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    close(ends[0]);
    return ends[1];
}

} // namespace

ServiceProcess::ServiceProcess(ServiceOptions options) {
    char pattern[] = "/tmp/tvpc-service-XXXXXX";
    if (!mkdtemp(pattern)) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_Dir = pattern;
    // Everyone may enter: the service may run under another user.
    chmod(m_Dir.c_str(), 0755);
    const std::string bin = m_Dir + "/bin";
    std::filesystem::create_directory(bin);
    if (options.modprobeScript) {
        // The script's first line appends its arguments to modprobe.calls before the test's body
        // runs, so `modprobe a b` is logged as "a b" whatever the body then does.
        writeExecutable(bin + "/modprobe", "#!/bin/sh\necho \"$@\" >> " + m_Dir +
                                               "/modprobe.calls\n" + *options.modprobeScript +
                                               "\n");
    }

    std::vector<std::string> argv{options.binary};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // Everything the child needs is built before fork, so the child allocates nothing between fork
    // and execve.
    auto env = environmentWithPath(bin);
    auto argvPointers = pointers(argv);
    auto envPointers = pointers(env);
    const int out = options.closedOutput
                        ? closedPipe()
                        : open((m_Dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((m_Dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    m_Pid = fork();
    if (m_Pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(options.errorsToOutput ? out : err, STDERR_FILENO);
        for (const int fd : options.closedDescriptors) {
            close(fd);
        }
        // As from a terminal: ctest, for one, runs the tests with SIGPIPE
        // ignored, and an ignored signal stays ignored across exec.
        ::signal(SIGPIPE, SIG_DFL);
        // Group first: once the user is dropped, setgid is no longer allowed. Exit code 126 tells
        // this failure apart from 127, a failed execve.
        if (options.user && (setgid(*options.user) != 0 || setuid(*options.user) != 0)) {
            _exit(126);
        }
        execve(argvPointers[0], argvPointers.data(), envPointers.data());
        _exit(127);
    }
    // The parent's copies are closed, even when fork failed, so only the child holds the output
    // pipe or files.
    close(out);
    close(err);
    if (m_Pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
}

ServiceProcess::~ServiceProcess() {
    if (running()) {
        kill(m_Pid, SIGKILL);
        reap(0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_Dir, ignored);
}

// Once a status (an exit code of 0 included) or a signal is recorded, later calls return at once.
// With WNOHANG a child that still runs makes waitpid return 0, which leaves both fields empty.
void ServiceProcess::reap(int options) {
    if (m_Status || m_Signal) {
        return;
    }
    int status = 0;
    if (waitpid(m_Pid, &status, options) != m_Pid) {
        return;
    }
    if (WIFEXITED(status)) {
        m_Status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        m_Signal = WTERMSIG(status);
    }
}

void ServiceProcess::sendSignal(int signal) {
    kill(m_Pid, signal);
}

bool ServiceProcess::running() {
    reap(WNOHANG);
    return !m_Status && !m_Signal;
}

// A child ended by a signal also leaves the loop, but the result is then nullopt.
std::optional<int> ServiceProcess::awaitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(POLL_SLICE);
    }
    return m_Status;
}

std::string ServiceProcess::output() const {
    return readFile(m_Dir + "/stdout");
}

std::string ServiceProcess::errors() const {
    return readFile(m_Dir + "/stderr");
}

// The whole file is read again on each slice; text already there at the first check gives true
// even with a zero limit.
bool ServiceProcess::awaitOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(POLL_SLICE);
    }
    return true;
}

std::vector<std::string> ServiceProcess::modprobeCalls() const {
    std::vector<std::string> calls;
    std::istringstream lines(readFile(m_Dir + "/modprobe.calls"));
    for (std::string line; std::getline(lines, line);) {
        calls.push_back(line);
    }
    return calls;
}

} // namespace telvaron::test

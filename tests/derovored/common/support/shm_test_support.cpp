/*
 * Helpers for tests that share memory across processes. uniqueShmName gives each test its own
 * segment name, and ShmGuard unlinks that name before and after the test. waitUntil polls a
 * condition. Pipe passes single bytes between processes. ChildProcess runs a function in a forked
 * child and reports its result through the exit code. A Pipe built before a ChildProcess is
 * inherited by the fork, so send on one side and receive on the other order the two processes.
 */
#include "tests/derovored/common/support/shm_test_support.h"

#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace telvaron::test {

std::string uniqueShmName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "tvpc-test-" + std::to_string(getpid());
    if (info != nullptr) {
        name += std::string("-") + info->test_suite_name() + "-" + info->name();
    }
    // Every character other than letters, digits and '-' becomes '-'. For example, pid 42 with
    // suite "P/Suite" and test "Test/0" gives "tvpc-test-42-P-Suite-Test-0", a single name with no
    // slashes.
    for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') {
            c = '-';
        }
    }
    return name;
}

bool shmExists(const std::string& name) {
    struct stat st;
    // POSIX shared-memory objects appear as files under /dev/shm on Linux, so the name is expected
    // without a leading slash.
    return stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

ShmGuard::ShmGuard(std::string name) : m_Name(std::move(name)) {
    // Removing the name first clears a segment left by an earlier run that crashed with the same
    // name.
    boost::interprocess::shared_memory_object::remove(m_Name.c_str());
}

ShmGuard::~ShmGuard() {
    boost::interprocess::shared_memory_object::remove(m_Name.c_str());
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            // One last check after the deadline, so a condition that became true during the final
            // sleep still counts.
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Pipe::Pipe() {
    if (pipe(m_Fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
}

Pipe::~Pipe() {
    ::close(m_Fds[0]);
    ::close(m_Fds[1]);
}

void Pipe::send() const {
    const char byte = 1;
    // The write is retried only when a signal interrupted it. Any other failure ends the loop
    // without a report.
    while (write(m_Fds[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

bool Pipe::receive(std::chrono::milliseconds limit) const {
    pollfd pfd{m_Fds[0], POLLIN, 0};
    // A timeout, an error, or more than one ready descriptor all give false. When poll reports
    // readiness, the byte is only consumed if read returns exactly one.
    if (poll(&pfd, 1, static_cast<int>(limit.count())) != 1) {
        return false;
    }
    char byte = 0;
    return read(m_Fds[0], &byte, 1) == 1;
}

ChildProcess::ChildProcess(const std::function<bool()>& body) : m_Pid(fork()) {
    if (m_Pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_Pid == 0) {
        // The status stays 2 when body throws, because the catch leaves it unchanged.
        int status = 2;
        try {
            status = body() ? 0 : 1;
        } catch (...) {
        }
        // _exit skips atexit handlers and static destructors, so the child does not run the exit
        // handling it copied from the parent.
        _exit(status);
    }
}

ChildProcess::~ChildProcess() {
    if (m_Pid > 0) {
        // The child is killed and then reaped, so no zombie remains. After a successful join m_Pid
        // is -1 and this is skipped.
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
    }
}

int ChildProcess::join() {
    int status = 0;
    if (m_Pid <= 0 || waitpid(m_Pid, &status, 0) != m_Pid) {
        return -1;
    }
    // Clearing the pid makes a second join return -1 and keeps the destructor from signalling a
    // process that was already reaped.
    m_Pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace telvaron::test

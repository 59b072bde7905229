#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

#if defined(__SANITIZE_THREAD__)
#define TVPC_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TVPC_THREAD_SANITIZER 1
#endif
#endif

namespace telvaron::test {

// ThreadSanitizer cannot follow a mutex whose owner died in another process.
constexpr bool UNDER_THREAD_SANITIZER =
#ifdef TVPC_THREAD_SANITIZER
    true;
#else
    false;
#endif

// A segment name of this process and the running test.
std::string uniqueShmName();

// True when a shared-memory object of this name exists.
bool shmExists(const std::string& name);

// Removes the segment's name on construction and again on destruction, so a
// failing test leaves nothing behind.
class ShmGuard {
public:
    explicit ShmGuard(std::string name);
    ~ShmGuard();
    ShmGuard(const ShmGuard&) = delete;
    ShmGuard& operator=(const ShmGuard&) = delete;
    const std::string& name() const { return m_Name; }
    const char* c_str() const { return m_Name.c_str(); }

private:
    std::string m_Name;
};

// Polls until done() holds or the limit passes; returns done()'s last value.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A one-way byte channel between a parent and its forked child.
class Pipe {
public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void send() const;
    // False when nothing came within the limit or the writer went away.
    bool receive(std::chrono::milliseconds limit) const;

private:
    int m_Fds[2];
};

// Runs body in a forked child, which ends with _exit(0) when body returns
// true, 1 when it returns false and 2 when it throws. A child still running at
// destruction is killed.
class ChildProcess {
public:
    explicit ChildProcess(const std::function<bool()>& body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // The child's exit status, or -1 when it did not end normally.
    int join();

private:
    pid_t m_Pid;
};

} // namespace telvaron::test

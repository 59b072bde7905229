#pragma once

#include <signal.h>

namespace telvaron::periphery {

// Keeps SIGPIPE blocked for the calling thread while it lives, so that a
// write to a pipe whose reader has gone fails with EPIPE instead of ending
// the process. Only this thread's mask changes: the process's dispositions,
// and so what child processes inherit, stay as they are.
class SigpipeGuard {
public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    // True when a write under the guard hit a closed pipe. The SIGPIPE that
    // it raised is taken off the thread, so that it is not delivered once
    // the mask is restored.
    bool consumeRaised();

private:
    sigset_t m_previousMask{};
    // One pending before the guard is not ours to take.
    bool m_wasPending = false;
};

} // namespace telvaron::periphery

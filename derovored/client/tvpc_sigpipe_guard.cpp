/*
 * Blocks SIGPIPE for the calling thread while the guard lives and puts the saved mask back
 * afterwards. consumeRaised tells a SIGPIPE raised under the guard from one that was pending
 * before it.
 */
#include "derovored/client/tvpc_sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace telvaron::periphery {

namespace {

sigset_t sigpipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

} // namespace

SigpipeGuard::SigpipeGuard() : m_wasPending(sigpipePending()) {
    const sigset_t pipe = sigpipeOnly();
    pthread_sigmask(SIG_BLOCK, &pipe, &m_previousMask);
}

SigpipeGuard::~SigpipeGuard() {
    pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
}

bool SigpipeGuard::consumeRaised() {
    if (m_wasPending || !sigpipePending()) {
        return false;
    }
    const sigset_t pipe = sigpipeOnly();
    // A zero timeout makes sigtimedwait poll: it takes a pending SIGPIPE or fails at once, never
    // blocking.
    const timespec now{};
    int taken;
    do {
        taken = sigtimedwait(&pipe, nullptr, &now);
    } while (taken < 0 && errno == EINTR);
    return taken == SIGPIPE;
}

} // namespace telvaron::periphery

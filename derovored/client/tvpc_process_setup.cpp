#include "derovored/client/tvpc_process_setup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <vector>

namespace telvaron::periphery {

namespace {

// The mask that main() found, for the children.
sigset_t startMask;

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

void openOnDevNull(int fd) {
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
        dup2(opened, fd);
        close(opened);
    }
}

sigset_t sigpipeOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// Takes back a SIGPIPE that a write of this thread left pending, so that
// unblocking does not deliver it.
void discardPendingSigpipe() {
    const sigset_t pipe = sigpipeOnly();
    const timespec now{};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE || errno == EINTR) {
    }
}

} // namespace

void openClosedStandardStreams() {
    // Which ones are closed is settled before anything is opened: a library
    // that opens descriptors of its own on an open (an interposed one, say)
    // may take a number that is still to be filled.
    std::vector<int> closed;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (!isOpen(fd)) {
            closed.push_back(fd);
        }
    }
    for (const int fd : closed) {
        openOnDevNull(fd);
    }
}

void blockSigpipe() {
    const sigset_t pipe = sigpipeOnly();
    pthread_sigmask(SIG_BLOCK, &pipe, &startMask);
}

int runShellCommand(const char* command) {
    sigset_t serviceMask;
    pthread_sigmask(SIG_SETMASK, nullptr, &serviceMask);
    if (!sigismember(&startMask, SIGPIPE)) {
        discardPendingSigpipe();
    }
    // The shell is spawned with the caller's mask.
    pthread_sigmask(SIG_SETMASK, &startMask, nullptr);
    const int status = std::system(command);
    pthread_sigmask(SIG_SETMASK, &serviceMask, nullptr);
    return status;
}

} // namespace telvaron::periphery

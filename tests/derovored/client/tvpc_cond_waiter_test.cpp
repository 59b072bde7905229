// A waiter on the segment's "cond" that cannot leave its wait holds up every
// broadcast on it. One that died there leaves the condition unusable: the
// service must not hang silently, whoever meets the broken condition first,
// but say what happened and exit with status 1, so that a supervisor sees it.
// One that is only paused holds the service up until it goes on: a stall, not
// an end.
#include "tests/derovored/client/service_fixture.h"

#include "tests/support/engine_test_helpers.h"

#include <gmock/gmock.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

namespace telvaron::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* STUCK_LINE =
    "a broadcast on 'cond' has not returned for 10 s: a waiter has not left 'cond', and no process "
    "that maps the segment zedovevez-ori-vodur is paused; make the segment zedovevez-ori-vodur "
    "anew and restart the service";
constexpr int EXIT_STUCK = 1;

// The peer's own wait: timed slices under "mutex".
constexpr auto WAITER_SLICE = 100ms;
// When each round's waiter dies after it started waiting. A kill breaks the
// condition in most tries, not in all: the rounds go on until one does.
constexpr std::array<std::chrono::milliseconds, 10> KILL_DELAYS{150ms, 450ms, 750ms, 300ms, 600ms,
                                                                900ms, 100ms, 500ms, 800ms, 250ms};
// Covers the service's stalled pass, its own broadcast and the 10 s bound.
constexpr auto STUCK_EXIT_LIMIT = 60s;
// A sound broadcast returns well within this.
constexpr auto BROADCAST_LIMIT = 3s;
// Longer than the 10 s bound and the watchdog's look after it.
constexpr auto PAUSE = 25s;
// Long enough for a waiter to be asleep in its wait.
constexpr auto SETTLE = 200ms;
// Longer than the 5 s lock time-out, several times over.
constexpr auto MUTEX_HOLD = 15s;

class CondWaiterTest : public ServiceTest {
protected:
    // A waiter process of the test's own, inside its wait on "cond" when this
    // returns: `wait` announces it holding "mutex", which it lets go only to
    // wait.
    pid_t startWaiter(const std::function<void(const std::function<void()>& announce)>& wait) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        EXPECT_GE(child, 0);
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            wait([&] {
                const char byte = 1;
                ssize_t written = write(ready[1], &byte, 1);
                static_cast<void>(written);
            });
            _exit(0);
        }
        close(ready[1]);
        char byte = 0;
        const bool started = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        EXPECT_TRUE(started) << "the waiter did not start";
        if (started) {
            auto held = peer().holdMutex();
        }
        return child;
    }

    void killWaiterWhileWaiting(std::chrono::milliseconds delay) {
        const pid_t waiter = startWaiter([this](const std::function<void()>& announce) {
            peer().waitForever(WAITER_SLICE, announce);
        });
        std::this_thread::sleep_for(delay);
        kill(waiter, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    }

    // The peer wakes "cond" twice, from a process of its own: true when that
    // never returns, which leaves the condition's internal lock held for good.
    bool peerBroadcastGetsStuck() {
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            peer().notifyAll();
            peer().notifyAll();
            _exit(0);
        }
        int status = 0;
        const bool returned =
            eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, BROADCAST_LIMIT);
        if (!returned) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        return !returned;
    }

    // The request as the peer posts it, but without the wake-up: a broadcast
    // on a broken or held-up "cond" would hang the test. The reader finds it
    // on its next pass.
    void postUnannounced(Request code) {
        ASSERT_TRUE(peer().awaitGone(TestPeer::REQUEST, ANSWER_LIMIT));
        peer().destroy(TestPeer::RESPONSE);
        peer().destroy(TestPeer::DEVICES);
        ASSERT_TRUE(peer().createResponse());
        ASSERT_TRUE(peer().createRequest(static_cast<int>(code)));
    }

    // The answer is stored before the broadcast that may get stuck.
    bool answered() {
        const auto value = peer().response();
        return value && *value != Response::NONE && *value != Response::IN_PROGRESS;
    }

    void expectStuckExit() {
        const auto status = service().awaitExit(STUCK_EXIT_LIMIT);
        ASSERT_FALSE(service().signalled()) << service().output();
        ASSERT_TRUE(status) << "the service hangs\n" << service().output();
        EXPECT_EQ(*status, EXIT_STUCK);
        EXPECT_THAT(messagesOf(consoleLog(), "error"), Contains(STUCK_LINE)) << service().output();
        EXPECT_THAT(messagesOf(fileLog(), "error"), Contains(STUCK_LINE));
    }
};

TEST_F(CondWaiterTest, ABroadcastThatNeverReturnsEndsTheServiceWithAnError) {
    peer();
    start();
    for (const auto delay : KILL_DELAYS) {
        if (!service().running()) {
            break;
        }
        killWaiterWhileWaiting(delay);
        postUnannounced(Request::DEVICE_LIST);
        // Behind a stuck broadcast the reader takes no request any more.
        ASSERT_TRUE(
            eventually([this] { return answered() || !service().running(); }, STUCK_EXIT_LIMIT))
            << "the service neither answered nor exited\n"
            << service().output();
    }
    ASSERT_FALSE(service().running()) << "no broadcast got stuck\n" << service().output();
    expectStuckExit();
}

// The peer's broadcast gets stuck first: the service's own waits on "cond"
// then block, not a broadcast of its own. It ends all the same, and so does
// a service started again on the broken condition, as a supervisor does.
TEST_F(CondWaiterTest, APeersStuckBroadcastEndsTheServiceAndItsRestart) {
    peer();
    start();
    bool broken = false;
    for (const auto delay : KILL_DELAYS) {
        killWaiterWhileWaiting(delay);
        if (peerBroadcastGetsStuck()) {
            broken = true;
            break;
        }
    }
    ASSERT_TRUE(broken) << "no kill broke the condition";
    expectStuckExit();

    launch(options({"127.0.0.1", "1"}), false);
    expectStuckExit();
}

// A waiter stopped in its wait (SIGSTOP, a debugger) holds up the service's
// broadcasts only until it goes on: the service names it, waits, and serves
// again once it resumes.
TEST_F(CondWaiterTest, APausedWaiterIsAStallNotAnEnd) {
    peer();
    start();
    const pid_t waiter = startWaiter([this](const std::function<void()>& announce) {
        peer().awaitNotification(STUCK_EXIT_LIMIT, announce);
    });
    // Past the wait's first spin, into the system's wait.
    std::this_thread::sleep_for(SETTLE);
    ASSERT_EQ(kill(waiter, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, WUNTRACED), waiter);
    ASSERT_TRUE(WIFSTOPPED(status));

    // The first answer's broadcast wakes the waiter, which cannot leave.
    postUnannounced(Request::DEVICE_LIST);
    ASSERT_TRUE(eventually([this] { return answered(); }, ANSWER_LIMIT)) << service().output();
    // Once a newer waiter exists, the next broadcast waits for it to leave.
    const pid_t newer = startWaiter([this](const std::function<void()>& announce) {
        peer().awaitNotification(STUCK_EXIT_LIMIT, announce);
    });
    postUnannounced(Request::CHECK_DEVICE);
    ASSERT_TRUE(eventually([this] { return answered(); }, ANSWER_LIMIT)) << service().output();
    std::this_thread::sleep_for(PAUSE);
    EXPECT_TRUE(service().running()) << service().output();

    ASSERT_EQ(kill(waiter, SIGCONT), 0);
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    ASSERT_EQ(waitpid(newer, &status, 0), newer);
    peer().destroy(TestPeer::RESPONSE);
    EXPECT_EQ(ask(Request::CHECK_DEVICE), Response::UNKNOW_REQUEST) << service().output();
    EXPECT_EQ(stop(), 0) << service().output();

    const auto warnings = messagesOf(consoleLog(), "warning");
    ASSERT_EQ(warnings.size(), 1u) << service().output();
    EXPECT_THAT(warnings[0], HasSubstr("paused (process " + std::to_string(waiter) + " ("));
    EXPECT_THAT(warnings[0], HasSubstr(") is stopped)"));
    EXPECT_TRUE(messagesOf(consoleLog(), "error").empty()) << service().output();
}

// A live process that keeps "mutex" blocks no broadcast: the service waits
// for it, however long, and does not end.
TEST_F(CondWaiterTest, ALiveMutexHolderIsAStallNotAnEnd) {
    peer();
    start();
    {
        auto held = peer().holdMutex();
        ASSERT_TRUE(peer().createResponse());
        ASSERT_TRUE(peer().createRequest(static_cast<int>(Request::CHECK_DEVICE)));
        peer().notifyAll();
        std::this_thread::sleep_for(MUTEX_HOLD);
        EXPECT_TRUE(service().running()) << service().output();
    }
    EXPECT_EQ(peer().awaitAnswer(ANSWER_LIMIT), Response::UNKNOW_REQUEST) << service().output();
    peer().destroy(TestPeer::RESPONSE);
    EXPECT_EQ(stop(), 0) << service().output();
    EXPECT_TRUE(messagesOf(consoleLog(), "error").empty()) << service().output();
}

} // namespace
} // namespace telvaron::test

// A peer killed while it waits on the segment's "cond" can leave the
// condition so that the service's next broadcast on it never returns. The
// service then must not hang silently: it says what happened and exits with
// status 1, so that a supervisor sees it.
#include "tests/derovored/client/service_fixture.h"

#include "tests/support/engine_test_helpers.h"

#include <gmock/gmock.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <thread>

namespace telvaron::test {
namespace {

using ::testing::Contains;

constexpr const char* STUCK_LINE =
    "a broadcast on 'cond' has not returned for 10 s: a peer probably died while waiting on it, "
    "which leaves the condition unusable; make the segment zedovevez-ori-vodur anew and restart "
    "the service";
constexpr int EXIT_STUCK = 1;

// The peer's own wait: timed slices under "mutex".
constexpr auto WAITER_SLICE = 100ms;
// When each round's waiter dies after it started waiting. A kill breaks the
// condition in most tries, not in all: the rounds go on until one does.
constexpr std::array<std::chrono::milliseconds, 10> KILL_DELAYS{150ms, 450ms, 750ms, 300ms, 600ms,
                                                                900ms, 100ms, 500ms, 800ms, 250ms};
// Covers the service's own 10 s bound after the broadcast got stuck.
constexpr auto STUCK_EXIT_LIMIT = 60s;

class DeadWaiterTest : public ServiceTest {
protected:
    // A waiter process of the test's own, killed `delay` after it is seen
    // inside its wait.
    void killWaiterWhileWaiting(std::chrono::milliseconds delay) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            peer().waitForever(WAITER_SLICE, [&] {
                const char byte = 1;
                ssize_t written = write(ready[1], &byte, 1);
                static_cast<void>(written);
            });
        }
        close(ready[1]);
        char byte = 0;
        const bool started = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        if (started) {
            // The waiter announced itself holding "mutex": it lets go only to wait.
            auto held = peer().holdMutex();
        }
        std::this_thread::sleep_for(delay);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(started) << "the waiter did not start";
    }

    // The request as the peer posts it, but without the wake-up: a broadcast
    // on a broken "cond" would hang the test. The reader finds it on its next
    // pass.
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
};

TEST_F(DeadWaiterTest, ABroadcastThatNeverReturnsEndsTheServiceWithAnError) {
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
    const auto status = service().awaitExit(STUCK_EXIT_LIMIT);
    ASSERT_FALSE(service().signalled()) << service().output();
    ASSERT_TRUE(status) << "no broadcast got stuck, or the service hangs\n" << service().output();
    EXPECT_EQ(*status, EXIT_STUCK);
    EXPECT_THAT(messagesOf(consoleLog(), "error"), Contains(STUCK_LINE)) << service().output();
    EXPECT_THAT(messagesOf(fileLog(), "error"), Contains(STUCK_LINE));
}

} // namespace
} // namespace telvaron::test

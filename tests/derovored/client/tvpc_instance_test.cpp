#include "tests/derovored/client/service_fixture.h"

#include "tests/support/proc_status.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <thread>

namespace telvaron::test {
namespace {

constexpr const char* SEGMENT_FILE = "/dev/shm/zedovevez-ori-vodur";
constexpr const char* REFUSAL =
    "Exception: another service already serves the segment zedovevez-ori-vodur";

class InstanceTest : public ServiceTest {
protected:
    // True once a thread of `service` waits for the segment's "mutex" (which
    // the test holds), and so is neither inside the wait on "cond" nor
    // holding any lock of the segment.
    bool awaitBlockedOnMutex(ServiceProcess& service, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto futexes = blockedFutexes(service.pid());
            for (const uintptr_t start : mappingStarts(service.pid(), SEGMENT_FILE)) {
                const uintptr_t mutex = start + peer().mutexOffset();
                if (std::find(futexes.begin(), futexes.end(), mutex) != futexes.end()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(InstanceTest, SecondServiceOnTheSegmentRefusesAndTouchesNothing) {
    peer();
    auto& first = start();
    {
        // The first cannot take the request while the peer holds "mutex",
        // so it waits in the segment for the second's whole life.
        const auto held = peer().holdMutex();
        ASSERT_TRUE(peer().post(Request::CHECK_DEVICE));
        const auto names = peer().names();
        const auto free = peer().freeMemory();

        ServiceProcess second(options({"127.0.0.1", "1"}));
        EXPECT_EQ(second.awaitExit(EXIT_LIMIT), 1);
        const auto lines = parseServiceLog(second.output());
        const auto refusal = findLine(lines, REFUSAL);
        ASSERT_TRUE(refusal) << second.output();
        EXPECT_EQ(refusal->level, "error");
        EXPECT_EQ(refusal->file, MAIN_SOURCE);
        EXPECT_FALSE(hasLine(lines, "starting"));
        EXPECT_TRUE(messagesOf(lines, "info").empty()) << second.output();

        EXPECT_EQ(peer().names(), names);
        EXPECT_EQ(peer().freeMemory(), free);
        EXPECT_EQ(peer().request(), static_cast<int>(Request::CHECK_DEVICE));
        EXPECT_EQ(peer().response(), Response::NONE);
    }

    // The first still serves, and handles the request once.
    EXPECT_EQ(peer().awaitAnswer(ANSWER_LIMIT), Response::UNKNOW_REQUEST);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(countMessage(consoleLog(), "processing new request: 8"), 1u);
    peer().destroy(TestPeer::RESPONSE);
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(hasLine(fileLog(), REFUSAL));
}

// However the first service ended, the next one on the segment starts.
struct FirstEndCase {
    const char* label;
    bool killed; // SIGKILL instead of STOP
};

void PrintTo(const FirstEndCase& param, std::ostream* out) {
    *out << param.label;
}

class NextServiceTest : public InstanceTest, public ::testing::WithParamInterface<FirstEndCase> {};

TEST_P(NextServiceTest, StartsOnceTheFirstHasEnded) {
    peer();
    auto& first = start();
    if (GetParam().killed) {
        // Killed while it waits for "mutex": a process killed inside a wait
        // on "cond" can leave that condition blocking every later signal.
        const auto held = peer().holdMutex();
        ASSERT_TRUE(awaitBlockedOnMutex(first, START_LIMIT));
        first.sendSignal(SIGKILL);
        EXPECT_EQ(first.awaitExit(EXIT_LIMIT), std::nullopt);
        ASSERT_TRUE(first.signalled());
    } else {
        ASSERT_EQ(stop(), 0);
        // STOP leaves its "response" behind.
        peer().destroy(TestPeer::RESPONSE);
    }

    start();
    EXPECT_EQ(ask(Request::CHECK_DEVICE), Response::UNKNOW_REQUEST);
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(hasLine(consoleLog(), REFUSAL));
}

INSTANTIATE_TEST_SUITE_P(Cases, NextServiceTest,
                         ::testing::Values(FirstEndCase{"AfterStop", false},
                                           FirstEndCase{"AfterKill", true}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace telvaron::test

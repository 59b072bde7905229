/*
 * Tests Communicator across process boundaries. The fixture creates a segment under a unique name,
 * and each child process started with ChildProcess opens its own mapping of it by that name. One
 * test checks that a child's repeated notify_all wakes the parent's waitFor long before its 20 s
 * time is up. The parameterised test has a child lock the segment's "mutex" and hold it until the
 * parent answers through a Pipe. Both the plain and the RepeatedFailures form of waitFor must then
 * give up empty-handed and log the time-out once.
 */
#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/shm_names.h"
#include "tests/derovored/common/support/shm_test_support.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace telvaron::interproc {
namespace {

using namespace std::chrono_literals;
using telvaron::test::ChildProcess;
using telvaron::test::LogCapture;
using telvaron::test::Pipe;
using telvaron::test::ShmGuard;
using telvaron::test::uniqueShmName;

using Clock = std::chrono::steady_clock;

// Matched exactly against the single captured log line when waitFor cannot take the segment's
// mutex.
const std::string TIMEOUT_TEXT =
    "bip exception: Interprocess mutex timeout when locking. Possible deadlock: owner died "
    "without unlocking?";

long long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A segment of the test's own; children open their own mapping of it.
class CrossProcessTest : public ::testing::Test {
protected:
    // m_Guard is declared before m_Comm, so the unique name exists when the initializer list hands
    // it to the Communicator; m_Logs comes first so capture is active during construction.
    CrossProcessTest() : m_Guard(uniqueShmName()), m_Comm(m_Guard.c_str(), Communicator::create) {}

    interprocess_mutex& segmentMutex(Communicator& comm) {
        // Dereferences the look-up without a null check, so the segment must already hold the
        // object named MUTEX_NAME.
        return *comm.find<interprocess_mutex>(derovored::MUTEX_NAME).first;
    }

    LogCapture m_Logs;
    ShmGuard m_Guard;
    Communicator m_Comm;
};

TEST_F(CrossProcessTest, AnotherProcessesNotifyWakesWaitFor) {
    int* present = m_Comm.construct<int>("present", 1);
    const std::string name = m_Guard.name();
    // The child keeps signalling until the parent has woken and said so.
    ChildProcess peer([name] {
        Communicator other(name.c_str(), Communicator::open);
        const auto end = Clock::now() + 30s;
        // A notification that comes before the parent starts waiting is not kept, so the child
        // repeats it every 10 ms until the parent constructs "woken" or 30 s pass.
        while (other.find<int>("woken").second == 0 && Clock::now() < end) {
            other.notify_all();
            std::this_thread::sleep_for(10ms);
        }
        // The child succeeds only if "woken" appeared before its deadline.
        return other.find<int>("woken").second == 1;
    });

    const auto start = Clock::now();
    // "present" already exists, but waitFor still waits for a wake-up, so finishing under 10000 ms
    // shows the child's notification ended it.
    const auto result = m_Comm.waitFor<int>("present", 20000);
    const auto waited = elapsedMs(start);
    // Made only after timing, as the signal that lets the child stop notifying.
    m_Comm.construct<int>("woken", 1);

    EXPECT_EQ(result, (std::pair<int*, size_t>{present, 1}));
    EXPECT_LT(waited, 10000);
    EXPECT_EQ(peer.join(), 0);
}

// Both kinds of waitFor, with a process that is alive and holds "mutex".
struct WaitForCall {
    const char* name;
    std::function<std::pair<int*, size_t>(Communicator&)> call;
};

void PrintTo(const WaitForCall& c, std::ostream* os) {
    *os << c.name;
}

class MutexHeldTooLongTest : public CrossProcessTest,
                             public ::testing::WithParamInterface<WaitForCall> {};

TEST_P(MutexHeldTooLongTest, WaitForTimesOutAndFindsNothing) {
    // Found by any look-up that went behind the holder's back.
    ASSERT_NE(m_Comm.construct<int>("x", 1), nullptr);
    const std::string name = m_Guard.name();
    Pipe locked;
    Pipe release;
    // The child locks the mutex, reports it through locked, then keeps the lock until release
    // arrives or 60 s pass.
    ChildProcess holder([&] {
        Communicator other(name.c_str(), Communicator::open);
        auto& mutex = segmentMutex(other);
        mutex.lock();
        locked.send();
        const bool released = release.receive(60s);
        mutex.unlock();
        return released;
    });
    // Waiting for the lock to be held ensures the parent's call meets a held mutex rather than
    // winning the race.
    ASSERT_TRUE(locked.receive(30s));

    const auto start = Clock::now();
    // Both calls ask for 1000 ms, yet at least 4000 ms must pass, so the time is set by the failed
    // lock attempt, not by the wait argument.
    const auto result = GetParam().call(m_Comm);
    const auto waited = elapsedMs(start);
    // Sent straight away so the child unlocks and exits, letting join and the final look-up
    // proceed.
    release.send();

    EXPECT_EQ(result, (std::pair<int*, size_t>{nullptr, 0}));
    EXPECT_GE(waited, 4000);
    EXPECT_LT(waited, 30000);
    EXPECT_EQ(m_Logs.messages(), std::vector<std::string>{TIMEOUT_TEXT});
    EXPECT_EQ(holder.join(), 0);

    // Once released, the mutex works again.
    EXPECT_EQ(m_Comm.waitFor<int>("x", 0).second, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MutexHeldTooLongTest,
    ::testing::Values(WaitForCall{"Single",
                                  [](Communicator& c) { return c.waitFor<int>("x", 1000); }},
                      WaitForCall{"Looped",
                                  [](Communicator& c) {
                                      // The Looped case still yields exactly one log line within
                                      // the failures object's 60 s period.
                                      RepeatedFailures failures(60s);
                                      return c.waitFor<int>("x", 1000, failures);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace telvaron::interproc

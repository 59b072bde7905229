#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/shm_names.h"
#include "tests/derovored/common/support/shm_test_support.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace telvaron::interproc {
namespace {

using namespace std::chrono_literals;
using telvaron::test::ChildProcess;
using telvaron::test::LogCapture;
using telvaron::test::Pipe;
using telvaron::test::ShmGuard;
using telvaron::test::uniqueShmName;

using Clock = std::chrono::steady_clock;

const std::string TIMEOUT_TEXT =
    "bip exception: Interprocess mutex timeout when locking. Possible deadlock: owner died "
    "without unlocking?";
const std::string OWNER_DIED_TEXT = "bip exception: boost::interprocess::lock_exception";

long long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A segment of the test's own; children open their own mapping of it.
class CrossProcessTest : public ::testing::Test {
protected:
    CrossProcessTest() : m_Guard(uniqueShmName()), m_Comm(m_Guard.c_str(), Communicator::create) {}

    interprocess_mutex& segmentMutex(Communicator& comm) {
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
        while (other.find<int>("woken").second == 0 && Clock::now() < end) {
            other.notify_all();
            std::this_thread::sleep_for(10ms);
        }
        return other.find<int>("woken").second == 1;
    });

    const auto start = Clock::now();
    const auto result = m_Comm.waitFor<int>("present", 20000);
    const auto waited = elapsedMs(start);
    m_Comm.construct<int>("woken", 1);

    EXPECT_EQ(result, (std::pair<int*, size_t>{present, 1}));
    EXPECT_LT(waited, 10000);
    EXPECT_EQ(peer.join(), 0);
}

// Each of these takes "mutex"; after its owner died every one fails the same way.
struct LockingCall {
    const char* what;
    std::function<void(Communicator&)> call;
};

const LockingCall LOCKING_CALLS[] = {
    {"waitFor",
     [](Communicator& c) { EXPECT_EQ(c.waitFor<int>("x", 100), (std::pair<int*, size_t>{})); }},
    {"wait", [](Communicator& c) { c.wait(100, [] { return false; }); }},
};

TEST_F(CrossProcessTest, OwnerDeathMakesEveryLaterLockFail) {
    if (telvaron::test::UNDER_THREAD_SANITIZER) {
        GTEST_SKIP() << "ThreadSanitizer reports the library's release of a dead owner's mutex";
    }
    const std::string name = m_Guard.name();
    ChildProcess owner([name] {
        Communicator other(name.c_str(), Communicator::open);
        other.find<interprocess_mutex>(derovored::MUTEX_NAME).first->lock();
        // Dies holding it, with the segment still mapped as a killed process would.
        _exit(0);
        return false;
    });
    ASSERT_EQ(owner.join(), 0);

    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round) {
        for (const auto& locking : LOCKING_CALLS) {
            SCOPED_TRACE(locking.what);
            const auto start = Clock::now();
            locking.call(m_Comm);
            EXPECT_LT(elapsedMs(start), 4000) << "fails at once, not by the lock's time-out";
            expected.push_back(OWNER_DIED_TEXT);
        }
    }
    EXPECT_EQ(m_Logs.messages(), expected);
    for (const auto& line : m_Logs.records()) {
        EXPECT_EQ(line.level, spdlog::level::warn);
        EXPECT_THAT(line.file, ::testing::EndsWith("/communicator.h"));
    }
}

TEST_F(CrossProcessTest, MutexHeldTooLongTimesWaitForOut) {
    const std::string name = m_Guard.name();
    Pipe locked;
    Pipe release;
    ChildProcess holder([&] {
        Communicator other(name.c_str(), Communicator::open);
        auto& mutex = *other.find<interprocess_mutex>(derovored::MUTEX_NAME).first;
        mutex.lock();
        locked.send();
        const bool released = release.receive(60s);
        mutex.unlock();
        return released;
    });
    ASSERT_TRUE(locked.receive(30s));

    const auto start = Clock::now();
    const auto result = m_Comm.waitFor<int>("x", 1000);
    const auto waited = elapsedMs(start);
    release.send();

    EXPECT_EQ(result, (std::pair<int*, size_t>{nullptr, 0}));
    EXPECT_GE(waited, 4000);
    EXPECT_LT(waited, 30000);
    EXPECT_EQ(m_Logs.messages(), std::vector<std::string>{TIMEOUT_TEXT});
    EXPECT_EQ(holder.join(), 0);

    // Once released, the mutex works again.
    m_Comm.construct<int>("x", 1);
    EXPECT_EQ(m_Comm.waitFor<int>("x", 0).second, 1u);
}

} // namespace
} // namespace telvaron::interproc

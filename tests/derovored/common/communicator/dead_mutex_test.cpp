// A "mutex" whose owner died is unusable for good: every later lock fails at
// once. A loop that meets it on every pass must neither spin nor fill the
// log, and must still see the segment's objects, which the segment's own lock
// guards.
#include "derovored/common/communicator/communicator.h"
#include "derovored/common/communicator/repeated_failures.h"
#include "derovored/common/include/shm_names.h"
#include "tests/derovored/common/support/shm_test_support.h"
#include "tests/support/library_assertions.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace telvaron::interproc {
namespace {

using namespace std::chrono_literals;
using telvaron::test::ChildProcess;
using telvaron::test::LogCapture;
using telvaron::test::ShmGuard;
using telvaron::test::uniqueShmName;

using Clock = std::chrono::steady_clock;

const std::string OWNER_DIED_TEXT = "bip exception: boost::interprocess::lock_exception";

struct Failure {
    int second; // from 0
    const char* text = "A";
};

struct RepeatCase {
    const char* name;
    std::vector<Failure> failures;
    std::vector<size_t> covered;    // what each one's count() returns
    std::vector<std::string> atEnd; // logged when the counter goes
};

void PrintTo(const RepeatCase& c, std::ostream* os) {
    *os << c.name;
}

class RepeatedFailuresTest : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatedFailuresTest, FirstOfAKindIsLoggedThenOneLinePerPeriodAndTheRestAtTheEnd) {
    LogCapture logs;
    std::vector<size_t> covered;
    {
        RepeatedFailures failures(60s);
        const auto start = Clock::now();
        for (const auto& failure : GetParam().failures) {
            covered.push_back(
                failures.count(failure.text, start + std::chrono::seconds(failure.second)));
        }
        EXPECT_THAT(logs.messages(), ::testing::IsEmpty());
    }
    EXPECT_EQ(covered, GetParam().covered);
    EXPECT_EQ(logs.messages(), GetParam().atEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RepeatedFailuresTest,
    ::testing::Values(RepeatCase{"Single", {{0}}, {1}, {}},
                      RepeatCase{"EverySecond",
                                 {{0}, {1}, {2}, {59}, {60}, {61}, {120}},
                                 {1, 0, 0, 0, 4, 0, 2},
                                 {}},
                      RepeatCase{"FarApart", {{0}, {60}, {200}}, {1, 1, 1}, {}},
                      RepeatCase{"AfterACalm", {{0}, {1}, {300}}, {1, 0, 2}, {}},
                      RepeatCase{"EndsBeforeItsNextLine",
                                 {{0}, {1}, {2}},
                                 {1, 0, 0},
                                 {"bip exception: A (2 failures since the last line)"}},
                      RepeatCase{"TwoKindsCountedApart",
                                 {{0, "A"}, {1, "B"}, {2, "A"}, {61, "B"}, {62, "A"}, {63, "B"}},
                                 {1, 1, 0, 1, 2, 0},
                                 {"bip exception: B (1 failures since the last line)"}},
                      RepeatCase{"TwoKindsLeftAtTheEnd",
                                 {{0, "A"}, {1, "B"}, {2, "B"}, {3, "A"}, {4, "A"}},
                                 {1, 1, 0, 0, 0},
                                 {"bip exception: A (2 failures since the last line)",
                                  "bip exception: B (1 failures since the last line)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A segment of the test's own whose "mutex" a child process takes and dies with.
class OwnerDiedTest : public ::testing::Test {
protected:
    OwnerDiedTest() : m_Guard(uniqueShmName()), m_Comm(m_Guard.c_str(), Communicator::create) {}

    void SetUp() override {
        if (test::UNDER_THREAD_SANITIZER) {
            GTEST_SKIP() << "ThreadSanitizer reports the library's release of a dead owner's mutex";
        }
    }

    // Returns once the child has taken "mutex" and exited, holding it and with
    // the segment still mapped, as a killed process would.
    void killMutexOwner() {
        const std::string name = m_Guard.name();
        ChildProcess owner([name] {
            Communicator other(name.c_str(), Communicator::open);
            other.find<interprocess_mutex>(derovored::MUTEX_NAME).first->lock();
            _exit(0);
            return false;
        });
        ASSERT_EQ(owner.join(), 0);
    }

    LogCapture m_Logs;
    ShmGuard m_Guard;
    Communicator m_Comm;
};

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

TEST_F(OwnerDiedTest, EveryLaterLockFailsAtOnce) {
    killMutexOwner();

    std::vector<std::string> expected;
    for (int round = 0; round < 2; ++round) {
        for (const auto& locking : LOCKING_CALLS) {
            SCOPED_TRACE(locking.what);
            const auto start = Clock::now();
            locking.call(m_Comm);
            EXPECT_LT(Clock::now() - start, 4s) << "fails at once, not by the lock's time-out";
            expected.push_back(OWNER_DIED_TEXT);
        }
    }
    EXPECT_EQ(m_Logs.messages(), expected);
    for (const auto& line : m_Logs.records()) {
        EXPECT_EQ(line.level, spdlog::level::warn);
        EXPECT_THAT(line.file, ::testing::EndsWith("/communicator.h"));
    }
}

TEST_F(OwnerDiedTest, LoopedWaitForLastsItsTimeFindsTheObjectAndLogsOnceUntilItsEnd) {
    int* present = m_Comm.construct<int>("present", 7);
    killMutexOwner();

    {
        RepeatedFailures failures(60s);
        constexpr auto SLICE = 300ms;
        for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE(pass);
            const auto start = Clock::now();
            const auto found = m_Comm.waitFor<int>("present", SLICE.count(), failures);
            // Not at once, as a bare retry would; generous, as any bound on time.
            EXPECT_GE(Clock::now() - start, SLICE / 2);
            EXPECT_EQ(found, (std::pair<int*, size_t>{present, 1}));
        }
        EXPECT_EQ(m_Logs.messages(), std::vector<std::string>{OWNER_DIED_TEXT});
    }
    // The loop's end reports the failures that no line stood for.
    EXPECT_EQ(m_Logs.messages(),
              (std::vector<std::string>{OWNER_DIED_TEXT,
                                        OWNER_DIED_TEXT + " (2 failures since the last line)"}));
}

TEST_F(OwnerDiedTest, WaitWhoseMutexOwnerDiesMeanwhileEndsWithoutSpinning) {
    if (test::LIBRARY_ASSERTIONS_ON) {
        GTEST_SKIP() << "the library asserts when a wait on \"cond\" takes \"mutex\" back from "
                        "an owner that died meanwhile";
    }
    // The predicate gives in after many calls, so that a spinning wait ends.
    constexpr int GIVE_IN_AFTER = 100000;
    std::atomic<int> calls{0};
    auto waited = std::async(std::launch::async,
                             [&] { m_Comm.wait(20000, [&] { return ++calls >= GIVE_IN_AFTER; }); });
    ASSERT_TRUE(test::waitUntil([&] { return calls > 0; }, 20s));
    // "mutex" is free while the waiter waits on "cond".
    killMutexOwner();
    while (waited.wait_for(10ms) != std::future_status::ready) {
        m_Comm.notify_all();
    }

    EXPECT_LT(calls, 10);
    EXPECT_EQ(m_Logs.messages(), std::vector<std::string>{OWNER_DIED_TEXT});
}

} // namespace
} // namespace telvaron::interproc

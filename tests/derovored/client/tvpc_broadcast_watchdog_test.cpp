#include "derovored/client/tvpc_broadcast_watchdog.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace telvaron::periphery {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

constexpr auto SHORT_BOUND = 200ms;
// Bounds that only a failing test reaches.
constexpr auto FIRE_LIMIT = 20s;
constexpr auto PROMPT_LIMIT = BroadcastWatchdog::DEFAULT_BOUND / 2;
// Long enough for a wrong firing to show.
constexpr auto WATCHED = SHORT_BOUND * 4;
// Long enough for a thread to settle into its wait.
constexpr auto SETTLE = 100ms;

constexpr const char* STUCK_LINE =
    "a broadcast on 'cond' has not returned for 0.2 s: a peer probably died while waiting on it, "
    "which leaves the condition unusable; make the segment zedovevez-ori-vodur anew and restart "
    "the service";

// Every case table below has a `name`, for the case's test name.
const auto caseName = [](const auto& info) { return std::string(info.param.name); };

class BroadcastWatchdogTest : public ::testing::Test {
protected:
    // Records each firing instead of ending the process.
    BroadcastWatchdog::Action recorder() {
        return [this] {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Fired;
            m_LoggedBeforeAction = m_Logs.contains(STUCK_LINE);
            m_Changed.notify_all();
        };
    }

    bool awaitFired() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, FIRE_LIMIT, [this] { return m_Fired > 0; });
    }

    int fired() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Fired;
    }

    bool loggedBeforeAction() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_LoggedBeforeAction;
    }

    std::vector<test::LogRecord> errors() const { return m_Logs.recordsAt(spdlog::level::err); }

    // First: the watchdog's thread logs into it until the watchdog goes.
    LogCapture m_Logs;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Fired = 0;
    bool m_LoggedBeforeAction = false;
};

// A broadcast on a thread of its own that blocks until released; it is
// released and joined when this goes, before the watchdog.
class StuckBroadcast {
public:
    explicit StuckBroadcast(BroadcastWatchdog& watchdog)
        : m_Released(m_Release.get_future().share()), m_Thread([&watchdog, released = m_Released] {
              watchdog.guard([&] { released.wait(); });
          }) {}
    ~StuckBroadcast() {
        m_Release.set_value();
        m_Thread.join();
    }
    StuckBroadcast(const StuckBroadcast&) = delete;
    StuckBroadcast& operator=(const StuckBroadcast&) = delete;

private:
    std::promise<void> m_Release;
    std::shared_future<void> m_Released;
    std::thread m_Thread;
};

// Broadcasts that end, over and over, on a thread of their own, each arming
// a deadline younger than a stuck one's.
class QuickBroadcasts {
public:
    explicit QuickBroadcasts(BroadcastWatchdog& watchdog)
        : m_Thread([this, &watchdog] {
              while (!m_Stop) {
                  watchdog.guard([this] { ++m_Count; });
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~QuickBroadcasts() {
        m_Stop = true;
        m_Thread.join();
    }
    QuickBroadcasts(const QuickBroadcasts&) = delete;
    QuickBroadcasts& operator=(const QuickBroadcasts&) = delete;

    long count() const { return m_Count; }

private:
    std::atomic<bool> m_Stop{false};
    std::atomic<long> m_Count{0};
    std::thread m_Thread;
};

// Broadcasts that end, one way or another, are never reported.
struct EndingCase {
    const char* name;
    bool throws;
};

void PrintTo(const EndingCase& param, std::ostream* out) {
    *out << param.name;
}

class EndingBroadcastTest : public BroadcastWatchdogTest,
                            public ::testing::WithParamInterface<EndingCase> {};

TEST_P(EndingBroadcastTest, NeverFires) {
    BroadcastWatchdog watchdog(SHORT_BOUND, recorder());
    int runs = 0;
    for (int i = 0; i < 100; ++i) {
        try {
            watchdog.guard([&] {
                ++runs;
                if (GetParam().throws) {
                    throw std::runtime_error("broadcast failed");
                }
            });
        } catch (const std::runtime_error&) {
        }
    }
    std::this_thread::sleep_for(WATCHED);
    EXPECT_EQ(runs, 100);
    EXPECT_EQ(fired(), 0);
    EXPECT_TRUE(errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Endings, EndingBroadcastTest,
                         ::testing::Values(EndingCase{"Returning", false},
                                           EndingCase{"Throwing", true}),
                         caseName);

// A broadcast stuck past the bound is reported once, whatever other
// broadcasts do meanwhile.
struct StuckCase {
    const char* name;
    bool quickBeside;
};

void PrintTo(const StuckCase& param, std::ostream* out) {
    *out << param.name;
}

class StuckBroadcastTest : public BroadcastWatchdogTest,
                           public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckBroadcastTest, FiresOnceAfterTheErrorLine) {
    BroadcastWatchdog watchdog(SHORT_BOUND, recorder());
    StuckBroadcast stuck(watchdog);
    std::optional<QuickBroadcasts> quick;
    if (GetParam().quickBeside) {
        quick.emplace(watchdog);
    }
    ASSERT_TRUE(awaitFired());
    std::this_thread::sleep_for(WATCHED);
    EXPECT_EQ(fired(), 1);
    EXPECT_TRUE(loggedBeforeAction());
    const auto lines = errors();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, STUCK_LINE);
    if (quick) {
        EXPECT_GT(quick->count(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Neighbours, StuckBroadcastTest,
                         ::testing::Values(StuckCase{"Alone", false},
                                           StuckCase{"BesideQuickBroadcasts", true}),
                         caseName);

// With nothing stuck, the watchdog goes at once, not at the next deadline.
struct PromptCase {
    const char* name;
    int broadcasts;
};

void PrintTo(const PromptCase& param, std::ostream* out) {
    *out << param.name;
}

class PromptDestructionTest : public BroadcastWatchdogTest,
                              public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptDestructionTest, DestructorReturnsBeforeTheBound) {
    auto watchdog =
        std::make_unique<BroadcastWatchdog>(BroadcastWatchdog::DEFAULT_BOUND, recorder());
    for (int i = 0; i < GetParam().broadcasts; ++i) {
        watchdog->guard([] {});
    }
    // Its thread waits by now, for the next broadcast or for a deadline.
    std::this_thread::sleep_for(SETTLE);
    const auto start = std::chrono::steady_clock::now();
    watchdog.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, PROMPT_LIMIT);
    EXPECT_EQ(fired(), 0);
}

INSTANTIATE_TEST_SUITE_P(States, PromptDestructionTest,
                         ::testing::Values(PromptCase{"Idle", 0}, PromptCase{"AfterBroadcasts", 3}),
                         caseName);

} // namespace
} // namespace telvaron::periphery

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

constexpr BroadcastWatchdog::Timing SHORT{200ms, 20ms, 200ms};
// Bounds that only a failing test reaches.
constexpr auto FIRE_LIMIT = 20s;
constexpr auto PROMPT_LIMIT = BroadcastWatchdog::Timing{}.period / 2;
// Long enough for a wrong firing to show.
constexpr auto WATCHED = SHORT.bound * 4;
// Long enough for a thread to settle into its wait.
constexpr auto SETTLE = 100ms;

constexpr const char* STUCK_LINE = "the caller's own line";
constexpr const char* EXCUSE = "held up by process 1";

// Every case table below has a `name`, for the case's test name.
const auto caseName = [](const auto& info) { return std::string(info.param.name); };

class BroadcastWatchdogTest : public ::testing::Test {
protected:
    // A watchdog that records each firing instead of ending the process.
    BroadcastWatchdog::Settings settings(BroadcastWatchdog::Timing timing = SHORT) {
        BroadcastWatchdog::Settings made;
        made.timing = timing;
        made.stuckLine = STUCK_LINE;
        made.onStuck = recorder();
        return made;
    }

    // Its late broadcasts are excused while `paused` holds.
    BroadcastWatchdog::Settings excusedWhile(const std::atomic<bool>& paused) {
        auto made = settings();
        made.excuse = [&paused]() -> std::optional<std::string> {
            if (paused) {
                return EXCUSE;
            }
            return std::nullopt;
        };
        return made;
    }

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
    BroadcastWatchdog watchdog(settings());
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
    BroadcastWatchdog watchdog(settings());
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

// A broadcast held up by a cause that passes (a paused process) is a stall:
// one warning for the cause, however long, and no end.
TEST_F(BroadcastWatchdogTest, ExcusedLateBroadcastWarnsOnceAndGoesOn) {
    std::atomic<bool> paused{true};
    BroadcastWatchdog watchdog(excusedWhile(paused));
    {
        StuckBroadcast stuck(watchdog);
        std::this_thread::sleep_for(WATCHED * 2);
        EXPECT_EQ(fired(), 0);
    }
    paused = false;
    std::this_thread::sleep_for(WATCHED);
    EXPECT_EQ(fired(), 0);
    EXPECT_TRUE(errors().empty());
    const auto warnings = m_Logs.recordsAt(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, EXCUSE);
}

// Once the cause is gone and the broadcast still does not return, it ends
// as any late broadcast does.
TEST_F(BroadcastWatchdogTest, LateBroadcastFiresOnceItsExcuseIsGone) {
    std::atomic<bool> paused{true};
    BroadcastWatchdog watchdog(excusedWhile(paused));
    StuckBroadcast stuck(watchdog);
    std::this_thread::sleep_for(WATCHED);
    EXPECT_EQ(fired(), 0);
    paused = false;
    ASSERT_TRUE(awaitFired());
    EXPECT_TRUE(loggedBeforeAction());
}

// When the watched progress stalls, the watchdog broadcasts once itself,
// under watch: a sound probe is all it does, a stuck one ends the service.
struct ProbeCase {
    const char* name;
    bool probeBlocks;
};

void PrintTo(const ProbeCase& param, std::ostream* out) {
    *out << param.name;
}

class ProbeTest : public BroadcastWatchdogTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, StalledProgressDrawsOneProbe) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> probes{0};
    auto made = settings();
    made.probe = [&, released] {
        ++probes;
        if (GetParam().probeBlocks) {
            released.wait();
        }
    };
    {
        BroadcastWatchdog watchdog(std::move(made));
        // Progress as a reader makes it: no probe.
        const auto end = std::chrono::steady_clock::now() + WATCHED;
        while (std::chrono::steady_clock::now() < end) {
            watchdog.markProgress();
            std::this_thread::sleep_for(SHORT.stallAfter / 10);
        }
        EXPECT_EQ(probes, 0);
        // Then none.
        if (GetParam().probeBlocks) {
            EXPECT_TRUE(awaitFired());
        } else {
            std::this_thread::sleep_for(WATCHED * 2);
            EXPECT_EQ(fired(), 0);
        }
        EXPECT_EQ(probes, 1);
        release.set_value();
    }
    if (!GetParam().probeBlocks) {
        EXPECT_TRUE(errors().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Probes, ProbeTest,
                         ::testing::Values(ProbeCase{"Sound", false}, ProbeCase{"Stuck", true}),
                         caseName);

// Work that has ended makes no progress, and is no stall.
TEST_F(BroadcastWatchdogTest, EndedProgressDrawsNoProbe) {
    std::atomic<int> probes{0};
    auto made = settings();
    made.probe = [&] { ++probes; };
    BroadcastWatchdog watchdog(std::move(made));
    watchdog.markProgress();
    watchdog.progressEnded();
    std::this_thread::sleep_for(WATCHED * 2);
    EXPECT_EQ(probes, 0);
}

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
    auto watchdog = std::make_unique<BroadcastWatchdog>(settings(BroadcastWatchdog::Timing{}));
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

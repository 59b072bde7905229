#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace telvaron::periphery {

// Puts a deadline on broadcasts, which on a process-shared condition can
// block for good (a waiter that died in its wait) or for as long as a waiter
// is paused. A broadcast still running after the bound, with no excuse for
// it, is logged with the caller's line and ends the service so that its
// supervisor sees it.
//
// A broadcast of another process can get stuck first and block this
// process's waits on the same condition instead of a broadcast of its own:
// when the watched progress (the reader's passes) stalls, the watchdog sends
// one broadcast of its own under watch, the probe. On a sound condition it is
// one spurious wake-up; on a broken one it blocks and the deadline fires.
//
// Nothing of this runs on a broadcast's path but a clock read, a
// compare-and-swap that claims a slot and a store that frees it: the
// watchdog's thread looks on its own period.
class BroadcastWatchdog {
public:
    using Clock = std::chrono::steady_clock;
    using Action = std::function<void()>;
    // Why a late broadcast may go on waiting (a paused process), as a
    // warning line; nullopt when nothing excuses it.
    using Excuse = std::function<std::optional<std::string>()>;

    struct Timing {
        // A broadcast running longer is late.
        std::chrono::milliseconds bound{10000};
        // How often the watchdog's thread looks, at the least; it also looks
        // at the deadline of a broadcast it has seen running, and of its probe.
        std::chrono::milliseconds period{10000};
        // Progress older than this draws the probe.
        std::chrono::milliseconds stallAfter{6000};
    };

    struct Settings {
        Timing timing;
        // Logged as an error when a late broadcast has no excuse.
        std::string stuckLine;
        // Asked only once a broadcast is late; may be empty.
        Excuse excuse;
        // One broadcast, sent under watch when progress stalls; may be empty.
        Action probe;
        // Runs once, on the watchdog's thread, after the stuck line has been
        // logged and the default logger flushed. By default it ends the
        // process at once with status 1: the stuck threads can never be joined.
        Action onStuck = exitAtOnce;
    };

    explicit BroadcastWatchdog(Settings settings);
    // Joins the watchdog's threads; it waits for a probe that is running.
    ~BroadcastWatchdog();
    BroadcastWatchdog(const BroadcastWatchdog&) = delete;
    BroadcastWatchdog& operator=(const BroadcastWatchdog&) = delete;

    // Runs `broadcast` under watch; several threads may do so at once. Beyond
    // SLOTS at once, the extra ones run unwatched.
    template <typename Broadcast> void guard(Broadcast&& broadcast) {
        const Armed armed(*this);
        std::forward<Broadcast>(broadcast)();
    }

    // The watched work has made progress; from the first call on, a stall of
    // it draws the probe.
    void markProgress() noexcept { m_Progress.store(stamp(), std::memory_order_relaxed); }
    // The watched work has ended: its silence is no stall.
    void progressEnded() noexcept { m_Progress.store(NONE, std::memory_order_relaxed); }

    static constexpr size_t SLOTS = 8;

private:
    using Stamp = Clock::rep;
    static constexpr Stamp NONE = 0;

    // One broadcast's start, in a free slot while it runs.
    class Armed {
    public:
        explicit Armed(BroadcastWatchdog& watchdog)
            : m_Watchdog(watchdog), m_Slot(watchdog.arm()) {}
        ~Armed() { m_Watchdog.disarm(m_Slot); }
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;

    private:
        BroadcastWatchdog& m_Watchdog;
        const size_t m_Slot;
    };

    static Stamp stamp() noexcept;
    static Clock::time_point timeOf(Stamp stamp);
    size_t arm() noexcept;
    void disarm(size_t slot) noexcept;

    // The body of the watchdog's thread.
    void watch();
    // One look; when to look next, nullopt once the stuck action has run.
    std::optional<Clock::time_point> look();
    std::optional<Clock::time_point> oldestRunning() const;
    bool excused();
    // True when it has asked for the probe.
    bool probeIfStalled(Clock::time_point now);
    // The body of the probe's thread.
    void runProbes();
    void reportStuck();
    [[noreturn]] static void exitAtOnce();

    const Timing m_Timing;
    const std::string m_StuckLine;
    const Excuse m_Excuse;
    const Action m_Probe;
    const Action m_OnStuck;

    // Each running broadcast's start; NONE where free.
    std::array<std::atomic<Stamp>, SLOTS> m_Running{};
    std::atomic<Stamp> m_Progress{NONE};

    // The watchdog's own thread only.
    std::optional<std::string> m_LastExcuse;
    bool m_ExcusedAtLastLook = false;
    Stamp m_ProbedProgress = NONE;

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Stopping = false;
    bool m_ProbeWanted = false;
    // Last: they start once the members above exist.
    std::thread m_ProbeThread;
    std::thread m_Thread;
};

} // namespace telvaron::periphery

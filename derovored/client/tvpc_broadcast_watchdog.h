#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace telvaron::periphery {

// Watches the broadcasts on the segment's "cond". A peer killed while it
// waits on "cond" can leave the condition so that the next broadcast never
// returns; without a watch the service would then hang without a word. A
// broadcast still running after the bound is logged as an error, and the
// service ends so that its supervisor sees it.
class BroadcastWatchdog {
public:
    using Clock = std::chrono::steady_clock;
    using Action = std::function<void()>;

    // A healthy broadcast takes microseconds, even on a loaded machine.
    static constexpr std::chrono::milliseconds DEFAULT_BOUND{10000};

    // `onStuck` runs once, on the watchdog's own thread, after the error line
    // has been logged and the default logger flushed. By default it ends the
    // process at once with status 1: the stuck threads can never be joined.
    explicit BroadcastWatchdog(std::chrono::milliseconds bound = DEFAULT_BOUND,
                               Action onStuck = exitAtOnce);
    // Joins the watchdog's thread; no broadcast may be running.
    ~BroadcastWatchdog();
    BroadcastWatchdog(const BroadcastWatchdog&) = delete;
    BroadcastWatchdog& operator=(const BroadcastWatchdog&) = delete;

    // Runs `broadcast` under watch; several threads may do so at once.
    template <typename Broadcast> void guard(Broadcast&& broadcast) {
        const Armed armed(*this);
        std::forward<Broadcast>(broadcast)();
    }

private:
    using Deadlines = std::multiset<Clock::time_point>;

    // One broadcast's deadline, armed while it lives.
    class Armed {
    public:
        explicit Armed(BroadcastWatchdog& watchdog)
            : m_Watchdog(watchdog), m_Deadline(watchdog.arm()) {}
        ~Armed() { m_Watchdog.disarm(m_Deadline); }
        Armed(const Armed&) = delete;
        Armed& operator=(const Armed&) = delete;

    private:
        BroadcastWatchdog& m_Watchdog;
        const Deadlines::iterator m_Deadline;
    };

    Deadlines::iterator arm();
    void disarm(Deadlines::iterator deadline);
    // The body of the watchdog's thread.
    void watch();
    void reportStuck();
    [[noreturn]] static void exitAtOnce();

    const std::chrono::milliseconds m_Bound;
    const Action m_OnStuck;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    // The deadlines of the broadcasts running now, oldest first.
    Deadlines m_Deadlines;
    bool m_Stopping = false;
    // Last: it starts once the members above exist.
    std::thread m_Thread;
};

} // namespace telvaron::periphery

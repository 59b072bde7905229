/*
 * Puts a time bound on broadcasts run through guard(). Each broadcast claims one of the atomic
 * slots with its start time, and the watch thread regularly finds the oldest one. When that
 * broadcast is past the bound and has no excuse (plus one look of grace), the thread logs the
 * stuck line and runs onStuck. A second thread sends the probe under guard when the watch thread
 * finds progress stalled, once per progress stamp. Both threads share m_Mutex and m_Changed for
 * m_Stopping and m_ProbeWanted.
 */
#include "derovored/client/tvpc_broadcast_watchdog.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace telvaron::periphery {

namespace {

// What a supervisor sees of a service that cannot go on.
constexpr int EXIT_STUCK = 1;

} // namespace

BroadcastWatchdog::BroadcastWatchdog(Settings settings)
    : m_Timing(settings.timing), m_StuckLine(std::move(settings.stuckLine)),
      m_Excuse(std::move(settings.excuse)), m_Probe(std::move(settings.probe)),
      m_OnStuck(std::move(settings.onStuck)), m_ProbeThread(&BroadcastWatchdog::runProbes, this),
      m_Thread(&BroadcastWatchdog::watch, this) {}

BroadcastWatchdog::~BroadcastWatchdog() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;
    }
    m_Changed.notify_all();
    m_Thread.join();
    m_ProbeThread.join();
}

BroadcastWatchdog::Stamp BroadcastWatchdog::stamp() noexcept {
    // The steady clock counts from boot: never NONE in practice, and kept so.
    return std::max<Stamp>(Clock::now().time_since_epoch().count(), NONE + 1);
}

BroadcastWatchdog::Clock::time_point BroadcastWatchdog::timeOf(Stamp stamp) {
    return Clock::time_point(Clock::duration(stamp));
}

size_t BroadcastWatchdog::arm() noexcept {
    const Stamp start = stamp();
    for (size_t slot = 0; slot < SLOTS; ++slot) {
        Stamp free = NONE;
        // A failed compare-exchange writes the slot's current value into `free`, which is why it
        // is reset to NONE on each pass.
        if (m_Running[slot].compare_exchange_strong(free, start, std::memory_order_relaxed)) {
            return slot;
        }
    }
    // disarm ignores SLOTS, so this broadcast runs unwatched.
    return SLOTS;
}

void BroadcastWatchdog::disarm(size_t slot) noexcept {
    if (slot < SLOTS) {
        m_Running[slot].store(NONE, std::memory_order_relaxed);
    }
}

void BroadcastWatchdog::watch() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Stopping) {
        // look() takes m_Mutex in probeIfStalled, and std::mutex is not recursive, so look() must
        // run unlocked.
        lock.unlock();
        const auto next = look();
        lock.lock();
        if (!next) {
            return;
        }
        // The probe request's notify_all also wakes this wait; the predicate sends it back to
        // sleep until `next`.
        m_Changed.wait_until(lock, *next, [this] { return m_Stopping; });
    }
}

std::optional<BroadcastWatchdog::Clock::time_point> BroadcastWatchdog::look() {
    const auto now = Clock::now();
    auto next = now + m_Timing.period;
    const auto oldest = oldestRunning();
    // With a 10 s bound, a broadcast that started 11 s ago is late. One that started 4 s ago is
    // looked at again 6 s from now, if that is sooner than the period.
    if (oldest && now - *oldest >= m_Timing.bound) {
        if (!excused()) {
            reportStuck();
            return std::nullopt;
        }
    } else {
        // A later late broadcast then logs its excuse again and gets a fresh grace look.
        m_LastExcuse.reset();
        m_ExcusedAtLastLook = false;
        // A broadcast seen running is looked at again at its deadline.
        if (oldest) {
            next = std::min(next, *oldest + m_Timing.bound);
        }
    }
    if (probeIfStalled(now)) {
        // The probe starts about now, so its deadline falls near now + bound.
        next = std::min(next, now + m_Timing.bound);
    }
    return next;
}

std::optional<BroadcastWatchdog::Clock::time_point> BroadcastWatchdog::oldestRunning() const {
    std::optional<Clock::time_point> oldest;
    for (const auto& slot : m_Running) {
        const Stamp start = slot.load(std::memory_order_relaxed);
        if (start != NONE && (!oldest || timeOf(start) < *oldest)) {
            oldest = timeOf(start);
        }
    }
    return oldest;
}

bool BroadcastWatchdog::excused() {
    auto excuse = m_Excuse ? m_Excuse() : std::nullopt;
    if (excuse) {
        // One line for each new cause, not one for every look.
        if (excuse != m_LastExcuse) {
            SPDLOG_WARN("{}", *excuse);
        }
        m_LastExcuse = std::move(excuse);
        m_ExcusedAtLastLook = true;
        return true;
    }
    // A process that went on just now may not have let the broadcast
    // through yet: one more look before the end.
    const bool grace = m_ExcusedAtLastLook;
    m_ExcusedAtLastLook = false;
    return grace;
}

bool BroadcastWatchdog::probeIfStalled(Clock::time_point now) {
    const Stamp progress = m_Progress.load(std::memory_order_relaxed);
    // One probe for each stall: a sound probe that did not end it leaves the
    // cause elsewhere.
    if (!m_Probe || progress == NONE || progress == m_ProbedProgress ||
        now - timeOf(progress) < m_Timing.stallAfter) {
        return false;
    }
    m_ProbedProgress = progress;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ProbeWanted = true;
    }
    m_Changed.notify_all();
    return true;
}

void BroadcastWatchdog::runProbes() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
        m_Changed.wait(lock, [this] { return m_Stopping || m_ProbeWanted; });
        if (m_Stopping) {
            return;
        }
        lock.unlock();
        try {
            // Run under guard, the probe takes a slot, so if it blocks, the watch thread's
            // deadline fires.
            guard(m_Probe);
        } catch (const std::exception& e) {
            SPDLOG_WARN("the watchdog's broadcast failed: {}", e.what());
        }
        lock.lock();
        // Cleared only after the probe returns, so requests made while it runs add no second
        // probe.
        m_ProbeWanted = false;
    }
}

void BroadcastWatchdog::reportStuck() {
    SPDLOG_ERROR("{}", m_StuckLine);
    // The default onStuck calls _Exit, which skips destructors; without this flush, buffered lines
    // would be lost.
    spdlog::default_logger_raw()->flush();
    m_OnStuck();
}

void BroadcastWatchdog::exitAtOnce() {
    std::_Exit(EXIT_STUCK);
}

} // namespace telvaron::periphery

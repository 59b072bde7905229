#include "derovored/client/tvpc_broadcast_watchdog.h"

#include "derovored/common/include/shm_names.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

namespace telvaron::periphery {

using telvaron::derovored::COND_NAME;
using telvaron::derovored::USB_MEM_SHARED_NAME;

namespace {

// What a supervisor sees of a service that cannot go on.
constexpr int EXIT_STUCK = 1;

} // namespace

BroadcastWatchdog::BroadcastWatchdog(std::chrono::milliseconds bound, Action onStuck)
    : m_Bound(bound), m_OnStuck(std::move(onStuck)), m_Thread(&BroadcastWatchdog::watch, this) {}

BroadcastWatchdog::~BroadcastWatchdog() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Stopping = true;
    }
    m_Changed.notify_one();
    m_Thread.join();
}

BroadcastWatchdog::Deadlines::iterator BroadcastWatchdog::arm() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto deadline = m_Deadlines.insert(Clock::now() + m_Bound);
    // Only a new oldest deadline changes when the watchdog must look again.
    if (deadline == m_Deadlines.begin()) {
        m_Changed.notify_one();
    }
    return deadline;
}

void BroadcastWatchdog::disarm(Deadlines::iterator deadline) {
    // The watchdog wakes at the deadline anyway and finds it gone.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Deadlines.erase(deadline);
}

void BroadcastWatchdog::watch() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    while (!m_Stopping) {
        if (m_Deadlines.empty()) {
            m_Changed.wait(lock);
            continue;
        }
        // A copy: the broadcast may end, and its deadline go, meanwhile.
        const Clock::time_point oldest = *m_Deadlines.begin();
        if (Clock::now() < oldest) {
            m_Changed.wait_until(lock, oldest);
            continue;
        }
        lock.unlock();
        reportStuck();
        return;
    }
}

void BroadcastWatchdog::reportStuck() {
    SPDLOG_ERROR("a broadcast on '{}' has not returned for {} s: a peer probably died while "
                 "waiting on it, which leaves the condition unusable; make the segment {} anew "
                 "and restart the service",
                 COND_NAME, std::chrono::duration<double>(m_Bound).count(), USB_MEM_SHARED_NAME);
    spdlog::default_logger_raw()->flush();
    m_OnStuck();
}

void BroadcastWatchdog::exitAtOnce() {
    std::_Exit(EXIT_STUCK);
}

} // namespace telvaron::periphery

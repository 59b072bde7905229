#pragma once

#include "derovored/common/include/p_definitions.h"
#include "derovored/common/include/p_interface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace telvaron::periphery {

using telvaron::derovored::Response;
using telvaron::derovored::SharedString;

// The DEVICE_ATTACHED report and the peer's requests use the same segment
// names "response" and "busid". This records which of those objects belong to
// a pending report, so that the request side never answers into the report's
// slot, never reads the report's bus ID, and never holds a pointer to an object
// that the report is about to destroy. It also records when a report last gave
// "response" back, for the request that the reader took while it held it.
//
// Lock order: this lock, then the segment manager's own locks. The segment's
// "mutex" is never taken while this lock is held, and this lock is never held
// while a thread is joined.
class ReportSlots {
public:
    struct Objects {
        Response* response = nullptr;
        SharedString* busid = nullptr;
    };

    // Report side: `create` fills in, under the lock, the objects that it
    // has made; they belong to the report until release(), even when
    // `create` fails half-way. Returns what `create` returns.
    template <typename Create> auto claim(Create&& create) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_CutShort = false;
        return create(m_Report);
    }

    // Report side: the objects that the report holds.
    Objects claimed() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Report;
    }

    // Report side: `destroy` (which must not throw) runs under the lock with
    // the report's objects; afterwards they are no longer the report's, and
    // waiters learn of it.
    template <typename Destroy> void release(Destroy&& destroy) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            const Objects objects = m_Report;
            m_Report = Objects{};
            destroy(objects);
            if (objects.response) {
                m_LastRelease = std::chrono::steady_clock::now();
            }
        }
        m_Released.notify_all();
    }

    // Request side: `look` runs under the lock with the report's objects, so
    // a look-up and the test whether it found one of them cannot be split.
    template <typename Look> auto inspect(Look&& look) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return look(static_cast<const Objects&>(m_Report));
    }

    // Request side: true once no report holds a "response", false when the
    // deadline passes first.
    bool waitUntilReleased(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Released.wait_until(lock, deadline, [this] { return !m_Report.response; });
    }

    // Request side: when a report last gave "response" back. A request that
    // the reader took while the report held it may find no "response" at all
    // for a moment after that, until the peer has made its own.
    std::chrono::steady_clock::time_point lastRelease() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_LastRelease;
    }

    // Request side: the report that holds "response" now, if any, stops
    // waiting for the peer; the next report waits as usual. True when there
    // was one.
    bool cutShort() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Report.response) {
            return false;
        }
        m_CutShort = true;
        return true;
    }

    // A pending report stops waiting for the peer while this is set, or once
    // it has been cut short.
    bool abandoned() const { return m_Abandoned || m_CutShort; }
    void setAbandoned(bool abandoned) { m_Abandoned = abandoned; }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Released;
    Objects m_Report;
    std::chrono::steady_clock::time_point m_LastRelease{};
    std::atomic<bool> m_Abandoned{false};
    std::atomic<bool> m_CutShort{false};
};

} // namespace telvaron::periphery

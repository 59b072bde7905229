#pragma once

#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/p_interface.h"
#include "derovored/common/include/shared_access.h"
#include "derovored/common/include/shm_names.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <utility>

namespace telvaron::derovored {

// The reader: moves each request object that the peer posts in the segment
// into the owner's queue and removes it from the segment.
template <typename T> class EventListener {
public:
    using Queue = std::queue<std::pair<std::shared_ptr<T>, size_t>>;
    // What became of the segment that the reader maps: nullopt while its name
    // still leads to it, otherwise the change, such as "was removed".
    using SegmentCheck = std::function<std::optional<std::string>()>;
    // Whether a request is the last one the owner handles (a stop).
    using FinalRequest = std::function<bool(const T&)>;
    // Told true when the reader starts and after each pass, false when it ends.
    using PassHook = std::function<void(bool reading)>;

    EventListener(std::string memName, std::string reqName, size_t waitTimeoutMs, std::mutex& mutex,
                  std::condition_variable& cv, Queue& events, bool open)
        : m_MemName(std::move(memName)), m_ReqName(std::move(reqName)),
          m_WaitTimeoutMs(waitTimeoutMs), m_Communicator(mapSegment(m_MemName, open)),
          m_Mutex(mutex), m_Cond(cv), m_Events(events), opened(open) {}

    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    ~EventListener() {
        stop();
        join();
        if (!opened) {
            closeSegment();
        }
    }

    void start() {
        if (!m_ListeningThread) {
            m_ListeningThread = std::make_unique<std::thread>(&EventListener::process, this);
        }
    }

    // The body of the reader thread.
    void process() {
        SPDLOG_INFO("{}:{} started", m_MemName, m_ReqName);
        passed(true);
        while (!m_ExitRequested) {
            try {
                readOnce();
            } catch (const std::exception& e) {
                SPDLOG_ERROR("{}:{} reader failed: {}", m_MemName, m_ReqName, e.what());
            } catch (...) {
                SPDLOG_ERROR("{}:{} reader failed", m_MemName, m_ReqName);
            }
            passed(true);
        }
        passed(false);
        SPDLOG_INFO("{}:{} stopped", m_MemName, m_ReqName);
    }

    void stop() { m_ExitRequested = true; }

    // Before start(). A pass runs `check` at most once a second; when it
    // finds the segment changed, the reader says so, stops, and calls
    // `onLost` on its thread. A request that `isFinal` marks (a stop) is
    // taken even from a segment whose name has changed, and once one has been
    // taken a changed segment is no longer a loss: the peer may remove it as
    // soon as it has posted its stop.
    void watchSegment(SegmentCheck check, FinalRequest isFinal, std::function<void()> onLost) {
        m_SegmentCheck = std::move(check);
        m_IsFinal = std::move(isFinal);
        m_OnSegmentLost = std::move(onLost);
    }

    // Before start(): `hook` runs on the reader's thread, so it must be cheap.
    void watchPasses(PassHook hook) { m_PassHook = std::move(hook); }

    // True once a pass has found the segment changed.
    bool segmentLost() const { return m_SegmentLost; }

    // After stop(): the reader ends after its current pass.
    void join() {
        if (m_ListeningThread && m_ListeningThread->joinable()) {
            m_ListeningThread->join();
        }
    }

private:
    static constexpr size_t WAIT_SLICE_MS = 1000;
    // A look-up of the segment's name costs system calls: not on every pass.
    static constexpr std::chrono::milliseconds SEGMENT_CHECK_PERIOD{1000};
    // A failure that every pass meets (a "mutex" whose owner died) is logged
    // once, then once a minute with its count.
    static constexpr std::chrono::minutes REPEATED_FAILURE_LINE_PERIOD{1};

    static std::unique_ptr<interproc::Communicator> mapSegment(const std::string& name, bool open) {
        if (open) {
            return std::make_unique<interproc::Communicator>(name.c_str(),
                                                             interproc::Communicator::open);
        }
        return std::make_unique<interproc::Communicator>(name.c_str(),
                                                         interproc::Communicator::create);
    }

    // A destructor must not throw: a segment whose lock is stuck stays behind.
    void closeSegment() noexcept {
        try {
            m_Communicator->close();
        } catch (const std::exception& e) {
            SPDLOG_ERROR("{}: cannot close: {}", m_MemName, e.what());
        }
    }

    // One pass: wait for the request, take it once "response" exists too.
    void readOnce() {
        auto [request, count] =
            m_Communicator->waitFor<T>(m_ReqName, WAIT_SLICE_MS, m_WaitFailures);
        // A final request in this mapping is taken whatever became of the
        // name: the peer may remove the segment right after posting it.
        if (!takesFinal(request, count)) {
            checkSegment();
        }
        if (m_RemovalPending) {
            // The request in the segment was queued already; it must not be
            // taken again, only removed.
            removeRequest();
            return;
        }
        // After a stop nobody may handle the queue any more: a request found
        // now stays in the segment, untouched.
        if (count == 0 || m_ExitRequested) {
            return;
        }
        if (!responseExists()) {
            return;
        }
        SPDLOG_INFO("{}:{} received new message", m_MemName, m_ReqName);
        if (!enqueue(*request, count)) {
            return;
        }
        m_Cond.notify_one();
        removeRequest();
    }

    // The reader takes a request whenever any "response" exists.
    bool responseExists() {
        return m_Communicator->find<Response>(USB_MEM_SHARED_RESP_NAME).second != 0;
    }

    bool takesFinal(const T* request, size_t count) {
        return count != 0 && m_IsFinal && m_IsFinal(loadShared(request)) && responseExists();
    }

    // A peer that has made the segment anew posts to the new one only: this
    // mapping would never see another request, nor a STOP.
    void checkSegment() {
        if (!m_SegmentCheck || m_SegmentLost || m_FinalTaken || m_ExitRequested) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < m_NextSegmentCheck) {
            return;
        }
        m_NextSegmentCheck = now + SEGMENT_CHECK_PERIOD;
        const auto change = m_SegmentCheck();
        if (!change) {
            return;
        }
        SPDLOG_ERROR("the segment {} {}: stopping", m_MemName, *change);
        m_SegmentLost = true;
        stop();
        if (m_OnSegmentLost) {
            m_OnSegmentLost();
        }
    }

    // False when a stop came after the test above: the listen thread may
    // already have seen the queue empty for the last time, so the request
    // stays in the segment.
    bool enqueue(const T& request, size_t count) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_ExitRequested) {
            return false;
        }
        auto taken = std::make_shared<T>(loadShared(&request));
        m_FinalTaken = m_FinalTaken || (m_IsFinal && m_IsFinal(*taken));
        m_Events.emplace(std::move(taken), count);
        return true;
    }

    void passed(bool reading) {
        if (m_PassHook) {
            m_PassHook(reading);
        }
    }

    void removeRequest() {
        m_RemovalPending = true;
        m_Communicator->destroy<T>(m_ReqName);
        m_RemovalPending = false;
    }

    std::string m_MemName;
    std::string m_ReqName;
    size_t m_WaitTimeoutMs;
    std::unique_ptr<interproc::Communicator> m_Communicator;
    std::atomic<bool> m_ExitRequested{false};
    std::mutex& m_Mutex;
    std::condition_variable& m_Cond;
    Queue& m_Events;
    std::unique_ptr<std::thread> m_ListeningThread;
    bool opened;
    // Set while a queued request still waits to leave the segment.
    bool m_RemovalPending = false;
    interproc::RepeatedFailures m_WaitFailures{REPEATED_FAILURE_LINE_PERIOD};
    SegmentCheck m_SegmentCheck;
    FinalRequest m_IsFinal;
    std::function<void()> m_OnSegmentLost;
    std::chrono::steady_clock::time_point m_NextSegmentCheck{};
    // Set once a final request has been taken; the reader's thread only.
    bool m_FinalTaken = false;
    PassHook m_PassHook;
    std::atomic<bool> m_SegmentLost{false};
};

} // namespace telvaron::derovored

#pragma once

#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/shm_names.h"
#include "derovored/common/request_handler/request_listener.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>

namespace telvaron::derovored {

// Base of a request handler: a reader thread queues the peer's requests and a
// listen thread hands them to process() one at a time, in arrival order.
// The owner calls stop() and wait() before destroying the subclass.
template <typename T> class RequestHandlerInterface {
public:
    RequestHandlerInterface(const RequestHandlerInterface&) = delete;
    RequestHandlerInterface& operator=(const RequestHandlerInterface&) = delete;

protected:
    // event points to a copy of the request, valid for this call only.
    virtual void process(void* event, size_t) = 0;

public:
    virtual ~RequestHandlerInterface() {
        stop();
        wait();
    }

    // Starts the listen thread, then the reader thread.
    void start() {
        if (m_ProcessThread) {
            return;
        }
        m_ProcessThread = std::make_unique<std::thread>(&RequestHandlerInterface::listen, this);
        m_Reader.start();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_ExitRequested = true;
        }
        m_Reader.stop();
        m_Cond.notify_one();
    }

    // Joins the listen thread, which first handles every queued request.
    void wait() {
        if (m_ProcessThread) {
            if (m_ProcessThread->joinable()) {
                m_ProcessThread->join();
            }
            m_ProcessThread.reset();
        }
    }

    // Before start(): the reader runs `check` about once a second; once it
    // finds the segment changed, the pump stops as after STOP, and
    // segmentLost() says so. After a request that `isFinal` marks has been
    // taken, it stops checking.
    void watchSegment(typename EventListener<T>::SegmentCheck check,
                      typename EventListener<T>::FinalRequest isFinal) {
        m_Reader.watchSegment(std::move(check), std::move(isFinal), [this] { stop(); });
    }
    bool segmentLost() const { return m_Reader.segmentLost(); }

    // After stop(): joins the reader thread, which ends after its current
    // pass, so that the segment is left alone before the handler goes.
    void waitReader() { m_Reader.join(); }

protected:
    RequestHandlerInterface(const char* name, bool open)
        : m_Reader(USB_MEM_SHARED_NAME, name, USB_MEM_SHARED_TIMEOUT_MS, m_Mutex, m_Cond,
                   m_Requests, open),
          m_Writer(USB_MEM_SHARED_NAME.c_str(), interproc::Communicator::open) {
        SPDLOG_INFO("RequestHandlerInterface: {}", USB_MEM_SHARED_NAME);
    }

    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    typename EventListener<T>::Queue m_Requests;
    EventListener<T> m_Reader;
    interproc::Communicator m_Writer;
    std::atomic<bool> m_ExitRequested{false};
    std::unique_ptr<std::thread> m_ProcessThread;

private:
    void listen() {
        while (!m_ExitRequested) {
            try {
                handleQueued();
            } catch (const std::exception& e) {
                SPDLOG_ERROR("request handling failed: {}", e.what());
            } catch (...) {
                SPDLOG_ERROR("request handling failed");
            }
        }
    }

    // Waits for the queue, then handles everything queued until it is empty.
    void handleQueued() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Cond.wait_for(lock, std::chrono::milliseconds(USB_MEM_SHARED_TIMEOUT_MS),
                        [this] { return !m_Requests.empty() || m_ExitRequested; });
        while (!m_Requests.empty()) {
            auto entry = std::move(m_Requests.front());
            m_Requests.pop();
            lock.unlock();
            process(entry.first.get(), entry.second);
            entry.first.reset();
            lock.lock();
        }
    }
};

} // namespace telvaron::derovored

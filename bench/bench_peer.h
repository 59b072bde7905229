#pragma once

#include "derovored/common/include/p_definitions.h"
#include "derovored/common/include/p_interface.h"
#include "derovored/common/include/shm_names.h"

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <chrono>
#include <string>

// The peer side of the segment, as the benchmarks drive the service from
// their own process: it creates the segment with "cond" and "mutex", posts
// requests and waits for the answers as the service's peers do.
namespace telvaron::bench {

class BenchPeer {
public:
    // A fresh segment of `size` bytes under `name`, by default the service's.
    explicit BenchPeer(size_t size, const std::string& name = derovored::USB_MEM_SHARED_NAME);
    ~BenchPeer();
    BenchPeer(const BenchPeer&) = delete;
    BenchPeer& operator=(const BenchPeer&) = delete;

    // Once the previous request has left the segment, takes "mutex", posts a
    // new "response" and then `code`, wakes the reader, and waits on "cond"
    // until the response is answered. The answer, or IN_PROGRESS / NONE when
    // `timeout` passed.
    derovored::Response request(derovored::Request code, std::chrono::milliseconds timeout);
    // The same post, without "mutex" and without waiting for an answer (STOP
    // is never answered).
    // False when the previous request was still in the segment at `deadline`.
    bool post(derovored::Request code, std::chrono::steady_clock::time_point deadline);
    // True while "streaming-request" is in the segment: not yet taken.
    bool requestPending();
    // The size of "usb-flash-devices", which is then destroyed; -1 without one.
    long takeDeviceList();

    // The mapping, for objects of the benchmarks' own (the floor's).
    boost::interprocess::managed_shared_memory& segment() { return m_Segment; }
    boost::interprocess::interprocess_mutex& mutex() { return *m_Mutex; }

private:
    bool awaitRequestGone(std::chrono::steady_clock::time_point deadline);
    // A new "response" (NONE) and then the request; the response's address.
    derovored::Response* postObjects(derovored::Request code);

    std::string m_Name;
    boost::interprocess::managed_shared_memory m_Segment;
    boost::interprocess::interprocess_mutex* m_Mutex;
    boost::interprocess::interprocess_condition* m_Cond;
};

} // namespace telvaron::bench

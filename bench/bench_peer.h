#pragma once

#include "derovored/common/include/p_definitions.h"
#include "derovored/common/include/p_interface.h"

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <chrono>
#include <sys/types.h>
#include <vector>

// The peer side of the segment, as the benchmarks drive the service from
// their own process: it creates the segment with "cond" and "mutex", posts
// requests and watches for the answers.
namespace telvaron::bench {

class BenchPeer {
public:
    // A fresh segment of `size` bytes under the service's fixed name.
    explicit BenchPeer(size_t size);
    ~BenchPeer();
    BenchPeer(const BenchPeer&) = delete;
    BenchPeer& operator=(const BenchPeer&) = delete;

    // Posts `code` with a new "response" (once the previous request has left
    // the segment), wakes the reader, and watches the response until it is
    // answered. The answer, or IN_PROGRESS / NONE when `timeout` passed.
    derovored::Response request(derovored::Request code, std::chrono::milliseconds timeout);
    // Posts `code` and returns at once (STOP is never answered).
    void post(derovored::Request code);
    // The size of "usb-flash-devices", which is then destroyed; -1 without one.
    long takeDeviceList();

    // The floor: round trips of a 4-byte code between this process and a
    // child process through this segment's "mutex" and "cond" alone.
    std::vector<double> pingPong(size_t rounds);

private:
    void waitUntilRequestTaken();

    boost::interprocess::managed_shared_memory m_Segment;
    boost::interprocess::interprocess_mutex* m_Mutex;
    boost::interprocess::interprocess_condition* m_Cond;
};

} // namespace telvaron::bench

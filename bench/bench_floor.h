#pragma once

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <chrono>
#include <sys/types.h>

// The floor of a request round trip: the peer's own pattern between two
// processes, without the service. A child process answers as the service
// does: one wait on the condition under the mutex per pass, at most 1000 ms,
// then the answer written and broadcast without the mutex. This process
// posts, signals and waits for the answer as BenchPeer::request does.
namespace telvaron::bench {

class FloorPair {
public:
    // Its own code, mutex and condition in `segment`, so that neither side
    // wakes the service's reader or is woken by the service.
    explicit FloorPair(boost::interprocess::managed_shared_memory& segment);
    ~FloorPair();
    FloorPair(const FloorPair&) = delete;
    FloorPair& operator=(const FloorPair&) = delete;

    // One round trip in microseconds; negative when no answer came within `limit`.
    double roundTrip(std::chrono::milliseconds limit);

private:
    boost::interprocess::managed_shared_memory& m_Segment;
    int* m_Code;
    boost::interprocess::interprocess_mutex* m_Mutex;
    boost::interprocess::interprocess_condition* m_Cond;
    pid_t m_Child = -1;
};

} // namespace telvaron::bench

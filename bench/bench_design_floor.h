#pragma once

#include "bench/bench_peer.h"
#include "bench/bench_service_process.h"

#include <chrono>
#include <cstddef>

// The floor of a request round trip that the service's design sets: its
// reader hands the request to the listen thread, which answers with the
// service's log lines and broadcasts, while the reader goes back to its wait.
// Run in a child process as the service's pump without the USB engine, on a
// segment of its own, and asked by a peer of this process as the service is.
namespace telvaron::bench {

class DesignFloor {
public:
    // A segment of `segmentSize` bytes, as the service's, and the pump on it.
    explicit DesignFloor(size_t segmentSize);
    // The pump is stopped as the service is, by a STOP.
    ~DesignFloor();
    DesignFloor(const DesignFloor&) = delete;
    DesignFloor& operator=(const DesignFloor&) = delete;

    // True once the pump has answered a first request.
    bool ready();
    // One round trip in microseconds; negative when no answer came within `limit`.
    double roundTrip(std::chrono::milliseconds limit);

private:
    BenchPeer m_Peer;
    ServiceProcess m_Pump;
};

} // namespace telvaron::bench

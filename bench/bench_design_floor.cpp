// needs: derovored/common/request_handler/request_handler_i.h
// derovored/client/tvpc_console_sink.cpp
#include "bench/bench_design_floor.h"

#include "bench/bench_design_pump.h"
#include "bench/bench_figures.h"

namespace telvaron::bench {

using derovored::Request;
using derovored::Response;
using namespace std::chrono_literals;

namespace {

constexpr char SEGMENT_NAME[] = "tvpc-bench-design-floor";
// Beside the service's log folder, so on the same file system.
constexpr char LOG_FILE[] = "/var/log/tvpc-bench-design-floor/tv_derovored.log";

} // namespace

DesignFloor::DesignFloor(size_t segmentSize)
    : m_Peer(segmentSize, SEGMENT_NAME),
      m_Pump([] { return runDesignPump(SEGMENT_NAME, LOG_FILE); }) {}

DesignFloor::~DesignFloor() {
    m_Peer.post(Request::STOP, std::chrono::steady_clock::now() + 5s);
    m_Pump.waitForExit(5s);
}

bool DesignFloor::ready() {
    // The reader may start after this post: allow its first pass.
    return m_Peer.request(Request::CHECK_DEVICE, 10s) == Response::UNKNOW_REQUEST;
}

double DesignFloor::roundTrip(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    if (m_Peer.request(Request::CHECK_DEVICE, limit) != Response::UNKNOW_REQUEST) {
        return -1;
    }
    return microsSince(start);
}

} // namespace telvaron::bench

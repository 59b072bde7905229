/*
 * Owns a segment created fresh under its name and removed by name on destruction, with "mutex" and
 * "cond" found or constructed in it. request() first waits until the reader has removed the last
 * request. Then, through exchange() and under the mutex, it posts a new "response" set to NONE
 * together with the request, and waits until the response holds an answer. post() puts the same
 * objects in place without the mutex and returns at once.
 */
#include "bench/bench_peer.h"

#include "bench/bench_exchange.h"
#include "derovored/common/include/shared_access.h"

#include <boost/interprocess/shared_memory_object.hpp>

#include <thread>

namespace telvaron::bench {

namespace bip = boost::interprocess;
using derovored::loadShared;
using derovored::Request;
using derovored::Response;
using Clock = std::chrono::steady_clock;

namespace {

// The reader removes a request only after queueing it, and no signal tells
// the peer when: it looks again after this pause.
constexpr auto REQUEST_GONE_POLL = std::chrono::microseconds(100);

bip::managed_shared_memory freshSegment(const std::string& name, size_t size) {
    // A segment left under this name by an earlier run would make create_only throw.
    bip::shared_memory_object::remove(name.c_str());
    // Mode 0666 lets processes of other users map the segment.
    return bip::managed_shared_memory(bip::create_only, name.c_str(), size, nullptr,
                                      bip::permissions(0666));
}

bool answered(Response response) {
    return response != Response::NONE && response != Response::IN_PROGRESS;
}

} // namespace

BenchPeer::BenchPeer(size_t size, const std::string& name)
    : m_Name(name), m_Segment(freshSegment(m_Name, size)),
      m_Mutex(
          m_Segment.find_or_construct<bip::interprocess_mutex>(derovored::MUTEX_NAME.c_str())()),
      m_Cond(m_Segment.find_or_construct<bip::interprocess_condition>(
          derovored::COND_NAME.c_str())()) {}

BenchPeer::~BenchPeer() {
    bip::shared_memory_object::remove(m_Name.c_str());
}

bool BenchPeer::requestPending() {
    return m_Segment.find<Request>(derovored::USB_MEM_SHARED_STREAMING_REQ_NAME.c_str()).first !=
           nullptr;
}

bool BenchPeer::awaitRequestGone(Clock::time_point deadline) {
    while (requestPending()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(REQUEST_GONE_POLL);
    }
    return true;
}

Response* BenchPeer::postObjects(Request code) {
    // The old response is destroyed first because construct() throws when the name is taken. The
    // response goes in before the request, so a reader that finds the request also finds the
    // response.
    m_Segment.destroy<Response>(derovored::USB_MEM_SHARED_RESP_NAME.c_str());
    auto* response =
        m_Segment.construct<Response>(derovored::USB_MEM_SHARED_RESP_NAME.c_str())(Response::NONE);
    m_Segment.construct<Request>(derovored::USB_MEM_SHARED_STREAMING_REQ_NAME.c_str())(code);
    return response;
}

bool BenchPeer::post(Request code, Clock::time_point deadline) {
    if (!awaitRequestGone(deadline)) {
        return false;
    }
    postObjects(code);
    m_Cond->notify_all();
    return true;
}

Response BenchPeer::request(Request code, std::chrono::milliseconds timeout) {
    // One deadline covers both waits: with a 10 s timeout and 3 ms spent on the previous request,
    // exchange() gets 9997 ms.
    const auto deadline = Clock::now() + timeout;
    if (!awaitRequestGone(deadline)) {
        return Response::NONE;
    }
    Response* response = nullptr;
    Response now = Response::NONE;
    exchange(
        *m_Mutex, *m_Cond,
        [&] {
            response = postObjects(code);
            return true;
        },
        [&] {
            now = loadShared(response);
            return answered(now);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    // The result of exchange() is not needed: answered() reads the response at least once after
    // posting, so `now` holds its last state.
    return now;
}

long BenchPeer::takeDeviceList() {
    auto* devices =
        m_Segment.find<derovored::SharedUSBDeviceVector>(derovored::USB_MEM_SHARED_DEV_NAME.c_str())
            .first;
    if (devices == nullptr) {
        return -1;
    }
    long size = static_cast<long>(devices->size());
    // Destroyed so that the next call counts only a list written afterwards.
    m_Segment.destroy<derovored::SharedUSBDeviceVector>(derovored::USB_MEM_SHARED_DEV_NAME.c_str());
    return size;
}

} // namespace telvaron::bench

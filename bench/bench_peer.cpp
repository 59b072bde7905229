#include "bench/bench_peer.h"

#include "bench/bench_figures.h"
#include "derovored/common/include/shared_access.h"
#include "derovored/common/include/shm_names.h"

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace telvaron::bench {

namespace bip = boost::interprocess;
using derovored::loadShared;
using derovored::Request;
using derovored::Response;
using derovored::storeShared;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char PING_NAME[] = "bench-ping";
constexpr int PING = 1;
constexpr int PONG = 2;
constexpr int QUIT = 3;

bip::managed_shared_memory freshSegment(size_t size) {
    bip::shared_memory_object::remove(derovored::USB_MEM_SHARED_NAME.c_str());
    return bip::managed_shared_memory(bip::create_only, derovored::USB_MEM_SHARED_NAME.c_str(),
                                      size, nullptr, bip::permissions(0666));
}

bool answered(Response response) {
    return response != Response::NONE && response != Response::IN_PROGRESS;
}

// The child's half of the ping-pong: answer every PING with PONG until QUIT.
[[noreturn]] void pong(int* code, bip::interprocess_mutex& mutex,
                       bip::interprocess_condition& cond) {
    bip::scoped_lock<bip::interprocess_mutex> lock(mutex);
    while (true) {
        while (*code != PING && *code != QUIT) {
            cond.wait(lock);
        }
        if (*code == QUIT) {
            break;
        }
        *code = PONG;
        cond.notify_all();
    }
    lock.unlock();
    _exit(0);
}

} // namespace

BenchPeer::BenchPeer(size_t size)
    : m_Segment(freshSegment(size)), m_Mutex(m_Segment.find_or_construct<bip::interprocess_mutex>(
                                         derovored::MUTEX_NAME.c_str())()),
      m_Cond(m_Segment.find_or_construct<bip::interprocess_condition>(
          derovored::COND_NAME.c_str())()) {}

BenchPeer::~BenchPeer() {
    bip::shared_memory_object::remove(derovored::USB_MEM_SHARED_NAME.c_str());
}

void BenchPeer::waitUntilRequestTaken() {
    // The reader destroys the request after queueing it, possibly only after
    // the answer was written; the name must be free before the next post.
    while (m_Segment.find<Request>(derovored::USB_MEM_SHARED_STREAMING_REQ_NAME.c_str()).first !=
           nullptr) {
        __builtin_ia32_pause();
    }
}

void BenchPeer::post(Request code) {
    waitUntilRequestTaken();
    m_Segment.destroy<Response>(derovored::USB_MEM_SHARED_RESP_NAME.c_str());
    m_Segment.construct<Response>(derovored::USB_MEM_SHARED_RESP_NAME.c_str())(Response::NONE);
    m_Segment.construct<Request>(derovored::USB_MEM_SHARED_STREAMING_REQ_NAME.c_str())(code);
    m_Cond->notify_all();
}

Response BenchPeer::request(Request code, std::chrono::milliseconds timeout) {
    post(code);
    auto* response = m_Segment.find<Response>(derovored::USB_MEM_SHARED_RESP_NAME.c_str()).first;
    const auto deadline = Clock::now() + timeout;
    // The answer is watched, not waited for on "cond": the figure is then the
    // service's own latency, without a wake-up of this process on top.
    for (unsigned spins = 0;; ++spins) {
        Response now = loadShared(response);
        if (answered(now)) {
            return now;
        }
        if (spins % 1024 == 0 && Clock::now() > deadline) {
            return now;
        }
        __builtin_ia32_pause();
    }
}

long BenchPeer::takeDeviceList() {
    auto* devices =
        m_Segment.find<derovored::SharedUSBDeviceVector>(derovored::USB_MEM_SHARED_DEV_NAME.c_str())
            .first;
    if (devices == nullptr) {
        return -1;
    }
    long size = static_cast<long>(devices->size());
    m_Segment.destroy<derovored::SharedUSBDeviceVector>(derovored::USB_MEM_SHARED_DEV_NAME.c_str());
    return size;
}

std::vector<double> BenchPeer::pingPong(size_t rounds) {
    int* code = m_Segment.find_or_construct<int>(PING_NAME)(0);
    storeShared(code, 0);
    pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        pong(code, *m_Mutex, *m_Cond);
    }
    std::vector<double> samples;
    samples.reserve(rounds);
    for (size_t i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        bip::scoped_lock<bip::interprocess_mutex> lock(*m_Mutex);
        *code = PING;
        m_Cond->notify_all();
        while (*code != PONG) {
            m_Cond->wait(lock);
        }
        lock.unlock();
        samples.push_back(microsSince(start));
    }
    {
        bip::scoped_lock<bip::interprocess_mutex> lock(*m_Mutex);
        *code = QUIT;
        m_Cond->notify_all();
    }
    waitpid(child, nullptr, 0);
    m_Segment.destroy<int>(PING_NAME);
    return samples;
}

} // namespace telvaron::bench

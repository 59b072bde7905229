/*
 * Forks a child that answers PING with PONG, using an int code, a mutex and a condition
 * constructed in the given segment before the fork, so both processes see them at the same
 * addresses. roundTrip() posts PING through exchange() and times the wait for PONG. The child
 * reads the code only after its timed wait under the mutex, so it never answers before the parent
 * is waiting. The destructor posts QUIT, reaps the child and destroys the three objects.
 */
#include "bench/bench_floor.h"

#include "bench/bench_exchange.h"
#include "bench/bench_figures.h"
#include "derovored/common/include/shared_access.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace telvaron::bench {

namespace bip = boost::interprocess;
using derovored::loadShared;
using derovored::storeShared;

namespace {

constexpr char CODE_NAME[] = "bench-floor-code";
constexpr char MUTEX_NAME[] = "bench-floor-mutex";
constexpr char COND_NAME[] = "bench-floor-cond";
constexpr int IDLE = 0;
constexpr int PING = 1;
constexpr int PONG = 2;
constexpr int QUIT = 3;

// The child's side, a reader and a listen thread in one: a code found after
// a wait is answered at once.
[[noreturn]] void answerLikeTheService(int* code, bip::interprocess_mutex& mutex,
                                       bip::interprocess_condition& cond) {
    namespace pt = boost::posix_time;
    while (true) {
        int found = IDLE;
        {
            bip::scoped_lock<bip::interprocess_mutex> lock(mutex);
            cond.timed_wait(lock, pt::microsec_clock::universal_time() +
                                      pt::milliseconds(EXCHANGE_WAIT_SLICE_MS));
            found = loadShared(code);
        }
        if (found == QUIT) {
            // _exit skips the atexit handlers and static destructors that the forked copy
            // inherited from the parent.
            _exit(0);
        }
        // A PONG left from the last trip is ignored, so a slice that ends with no new PING does
        // nothing.
        if (found == PING) {
            storeShared(code, PONG);
            cond.notify_all();
        }
    }
}

} // namespace

FloorPair::FloorPair(bip::managed_shared_memory& segment)
    : m_Segment(segment), m_Code(segment.construct<int>(CODE_NAME)(IDLE)),
      m_Mutex(segment.construct<bip::interprocess_mutex>(MUTEX_NAME)()),
      m_Cond(segment.construct<bip::interprocess_condition>(COND_NAME)()) {
    m_Child = fork();
    if (m_Child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (m_Child == 0) {
        answerLikeTheService(m_Code, *m_Mutex, *m_Cond);
    }
}

FloorPair::~FloorPair() {
    // The child sees QUIT after its current wait at the latest.
    storeShared(m_Code, QUIT);
    m_Cond->notify_all();
    // This can block for up to one wait slice, 1000 ms, before the child sees QUIT.
    waitpid(m_Child, nullptr, 0);
    m_Segment.destroy<bip::interprocess_condition>(COND_NAME);
    m_Segment.destroy<bip::interprocess_mutex>(MUTEX_NAME);
    m_Segment.destroy<int>(CODE_NAME);
}

double FloorPair::roundTrip(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    const bool answered = exchange(
        *m_Mutex, *m_Cond,
        [this] {
            // Overwrites the previous PONG, so each trip starts unanswered.
            storeShared(m_Code, PING);
            return true;
        },
        [this] { return loadShared(m_Code) == PONG; }, limit);
    return answered ? microsSince(start) : -1;
}

} // namespace telvaron::bench

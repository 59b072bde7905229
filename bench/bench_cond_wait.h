#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <chrono>

namespace telvaron::bench {

// As long as one wait of the service's reader.
constexpr long COND_WAIT_SLICE_MS = 1000;

// How a peer waits for its answer: on `cond` under `mutex`, testing `done`
// with `mutex` held before each wait. Answers are signalled without the
// mutex, so one that lands between the test and the wait is seen only when
// that slice ends. True once done() holds, false when `limit` passed first.
template <typename Done>
bool waitOnCond(boost::interprocess::interprocess_mutex& mutex,
                boost::interprocess::interprocess_condition& cond, Done&& done,
                std::chrono::milliseconds limit) {
    namespace pt = boost::posix_time;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::interprocess::scoped_lock<boost::interprocess::interprocess_mutex> lock(mutex);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        cond.timed_wait(lock, pt::microsec_clock::universal_time() +
                                  pt::milliseconds(COND_WAIT_SLICE_MS));
    }
    return true;
}

} // namespace telvaron::bench

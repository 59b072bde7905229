#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <chrono>

namespace telvaron::bench {

// As long as one wait of the service's reader.
constexpr long EXCHANGE_WAIT_SLICE_MS = 1000;

// One request as a peer makes it: with `mutex` held, post() puts the request
// in place and `cond` is signalled; then the peer waits on `cond` under
// `mutex` until answered(), tested with `mutex` held, holds. The answering
// side finds a request only under `mutex`, so its answer cannot come before
// this wait has begun, and the signal it sends without the mutex is never
// missed. False when post() failed or `limit` passed first.
template <typename Post, typename Answered>
bool exchange(boost::interprocess::interprocess_mutex& mutex,
              boost::interprocess::interprocess_condition& cond, Post&& post, Answered&& answered,
              std::chrono::milliseconds limit) {
    namespace pt = boost::posix_time;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    boost::interprocess::scoped_lock<boost::interprocess::interprocess_mutex> lock(mutex);
    if (!post()) {
        return false;
    }
    cond.notify_all();
    while (!answered()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        cond.timed_wait(lock, pt::microsec_clock::universal_time() +
                                  pt::milliseconds(EXCHANGE_WAIT_SLICE_MS));
    }
    return true;
}

} // namespace telvaron::bench

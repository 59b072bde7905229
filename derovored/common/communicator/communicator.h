#pragma once

#include "derovored/common/communicator/repeated_failures.h"
#include "derovored/common/include/shm_names.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace telvaron::interproc {

using boost::interprocess::interprocess_condition;
using boost::interprocess::interprocess_exception;
using boost::interprocess::interprocess_mutex;
using boost::interprocess::managed_shared_memory;

// One process's mapping of a named managed segment, with the segment's "cond"
// and "mutex". Typed operations log library failures and return an empty
// result; on a closed object they do nothing.
class Communicator {
public:
    static const int MAX_SHARED_MEMORY_SIZE = 4096;

    struct create_t {
        explicit create_t() = default;
    };
    struct open_t {
        explicit open_t() = default;
    };
    static const create_t create;
    static const open_t open;

    // Replaces any segment of this name by a fresh one of sz bytes.
    Communicator(const char* name, create_t, size_t sz = MAX_SHARED_MEMORY_SIZE);
    // Maps an existing segment; makes "cond" and "mutex" when they are missing.
    // Throws when the segment is shorter than its header says, or when "cond"
    // or "mutex" is there but not one whole object of its type.
    Communicator(const char* name, open_t);

    // One wait on "cond" under "mutex", then the look-up.
    template <typename T> std::pair<T*, size_t> waitFor(std::string_view name, size_t ms) {
        if (!initialized()) {
            return {nullptr, 0};
        }
        try {
            return lockedWaitFor<T>(name, ms, nullptr);
        } catch (const interprocess_exception& e) {
            warn(e, nullptr);
        }
        return {nullptr, 0};
    }

    // waitFor for a loop that calls it again at once: a call whose "mutex"
    // fails still lasts its ms. When its owner died, "mutex" stays unusable
    // for good, so the object is then looked up without it: the segment's own
    // lock is another one. A live holder that keeps "mutex" past the lock's
    // time-out gets no such look-up behind its back. Failures are logged
    // through `failures`.
    template <typename T>
    std::pair<T*, size_t> waitFor(std::string_view name, size_t ms, RepeatedFailures& failures) {
        if (!initialized()) {
            return {nullptr, 0};
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        try {
            return lockedWaitFor<T>(name, ms, &failures);
        } catch (const interprocess_exception& e) {
            warn(e, &failures);
            std::this_thread::sleep_until(end);
            if (ownerDied(e)) {
                return lookUp<T>(name, &failures);
            }
        }
        return {nullptr, 0};
    }

    // Waits on "cond" under "mutex" until callable() holds or ms have passed.
    template <typename Callable> void wait(size_t ms, Callable&& callable) {
        if (!initialized()) {
            return;
        }
        try {
            std::unique_lock<interprocess_mutex> lock(*m_Mutex);
            const auto deadline = deadlineAfter(ms);
            while (!callable()) {
                if (!m_Condition->timed_wait(lock, deadline)) {
                    break;
                }
                retake(lock);
            }
        } catch (const interprocess_exception& e) {
            warn(e, nullptr);
        }
    }

    template <typename T> std::pair<T*, size_t> find(std::string_view name) {
        if (!initialized()) {
            return {nullptr, 0};
        }
        return lookUp<T>(name, nullptr);
    }

    template <typename T, typename... Args> T* construct(std::string_view name, Args&&... args) {
        if (!initialized()) {
            return nullptr;
        }
        try {
            return m_SharedMemory->construct<T>(name.data())(std::forward<Args>(args)...);
        } catch (const interprocess_exception& e) {
            warn(e, nullptr);
        }
        return nullptr;
    }

    template <typename T, typename Alloc>
    T* construct_with_alloc(std::string_view name, Alloc&& allocator) {
        if (!initialized()) {
            return nullptr;
        }
        try {
            return m_SharedMemory->construct<T>(name.data())(std::forward<Alloc>(allocator));
        } catch (const interprocess_exception& e) {
            warn(e, nullptr);
        }
        return nullptr;
    }

    // Library failures pass through to the caller.
    template <typename T> bool destroy(std::string_view name) {
        if (!initialized()) {
            return false;
        }
        return m_SharedMemory->destroy<T>(name.data());
    }

    std::shared_ptr<managed_shared_memory> operator()() { return m_SharedMemory; }

    void notify_one();
    void notify_all();

    void destroy_condition();
    void destroy_mutex();
    // Takes "cond", "mutex" and the segment's name away; the mapping stays.
    void close();

    bool initialized() const { return m_SharedMemory && m_Condition && m_Mutex; }

    ~Communicator() = default;

private:
    // One wait on "cond" under "mutex", then the look-up. Failures of
    // "mutex" and of the wait pass through.
    template <typename T>
    std::pair<T*, size_t> lockedWaitFor(std::string_view name, size_t ms,
                                        RepeatedFailures* failures) {
        std::unique_lock<interprocess_mutex> lock(*m_Mutex);
        m_Condition->timed_wait(lock, deadlineAfter(ms));
        return lookUp<T>(name, failures);
    }

    template <typename T>
    std::pair<T*, size_t> lookUp(std::string_view name, RepeatedFailures* failures) {
        try {
            auto found = m_SharedMemory->find<T>(name.data());
            return {found.first, found.second};
        } catch (const interprocess_exception& e) {
            warn(e, failures);
        }
        return {nullptr, 0};
    }

    // After a wake-up. When the owner of "mutex" died meanwhile, the wait
    // returns as if signalled, and the library does not say why: the system
    // has handed "mutex" to us marked inconsistent. Given back unmarked, it
    // becomes unrecoverable, as the library's own lock leaves a dead owner's
    // mutex, and taking it anew fails as every later lock of it does. Without
    // this every later wait would return at once. A wait that found "mutex"
    // unrecoverable already returns without it; giving that back fails and
    // changes nothing.
    static void retake(std::unique_lock<interprocess_mutex>& lock) {
        lock.unlock();
        lock.lock();
    }

    // A library failure: a line each, or as `failures` lets through.
    static void warn(const interprocess_exception& e, RepeatedFailures* failures) {
        const size_t covered = failures ? failures->count(e.what()) : 1;
        if (covered == 1) {
            SPDLOG_WARN("bip exception: {}", e.what());
        } else if (covered > 1) {
            SPDLOG_WARN("bip exception: {} ({} failures since the last line)", e.what(), covered);
        }
    }

    // The failure of a lock whose previous owner died, not of a time-out.
    static bool ownerDied(const interprocess_exception& e);
    static boost::posix_time::ptime deadlineAfter(size_t ms);

    std::shared_ptr<managed_shared_memory> m_SharedMemory;
    interprocess_condition* m_Condition = nullptr;
    interprocess_mutex* m_Mutex = nullptr;
    std::string m_Name;
};

} // namespace telvaron::interproc

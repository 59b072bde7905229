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
#include <optional>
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
    Communicator(const char* name, open_t);

    // One wait on "cond" under "mutex", then the look-up.
    template <typename T> std::pair<T*, size_t> waitFor(std::string_view name, size_t ms) {
        if (!initialized()) {
            return {nullptr, 0};
        }
        return lockedWaitFor<T>(name, ms, nullptr).value_or(std::pair<T*, size_t>{nullptr, 0});
    }

    // waitFor for a loop that calls it again at once. When "mutex" cannot be
    // had (its owner died, and it stays unusable), the call still lasts its ms
    // and then looks the object up all the same: the segment's own lock is
    // another one. Failures are logged through `failures`.
    template <typename T>
    std::pair<T*, size_t> waitFor(std::string_view name, size_t ms, RepeatedFailures& failures) {
        if (!initialized()) {
            return {nullptr, 0};
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        if (auto found = lockedWaitFor<T>(name, ms, &failures)) {
            return *found;
        }
        std::this_thread::sleep_until(end);
        return lookUp<T>(name, &failures);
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
    // One wait on "cond" under "mutex", then the look-up; nullopt when "mutex"
    // or the wait failed.
    template <typename T>
    std::optional<std::pair<T*, size_t>> lockedWaitFor(std::string_view name, size_t ms,
                                                       RepeatedFailures* failures) {
        try {
            std::unique_lock<interprocess_mutex> lock(*m_Mutex);
            m_Condition->timed_wait(lock, deadlineAfter(ms));
            return lookUp<T>(name, failures);
        } catch (const interprocess_exception& e) {
            warn(e, failures);
        }
        return std::nullopt;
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

    // After a wake-up. The library does not tell when a wait could not take
    // "mutex" back because its owner died meanwhile, and every later wait
    // would then return at once. Taken anew, "mutex" fails as any lock of it
    // does; giving back one that is not ours changes nothing in it.
    static void retake(std::unique_lock<interprocess_mutex>& lock) {
        lock.unlock();
        lock.lock();
    }

    // A library failure: a line each, or as `failures` lets through.
    static void warn(const interprocess_exception& e, RepeatedFailures* failures) {
        const size_t covered = failures ? failures->count() : 1;
        if (covered == 1) {
            SPDLOG_WARN("bip exception: {}", e.what());
        } else if (covered > 1) {
            SPDLOG_WARN("bip exception: {} ({} failures since the last line)", e.what(), covered);
        }
    }

    static boost::posix_time::ptime deadlineAfter(size_t ms);

    std::shared_ptr<managed_shared_memory> m_SharedMemory;
    interprocess_condition* m_Condition = nullptr;
    interprocess_mutex* m_Mutex = nullptr;
    std::string m_Name;
};

} // namespace telvaron::interproc

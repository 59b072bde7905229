#pragma once

#include "derovored/common/include/shm_names.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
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
        try {
            std::unique_lock<interprocess_mutex> lock(*m_Mutex);
            m_Condition->timed_wait(lock, deadlineAfter(ms));
            return find<T>(name);
        } catch (const interprocess_exception& e) {
            SPDLOG_WARN("bip exception: {}", e.what());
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
            }
        } catch (const interprocess_exception& e) {
            SPDLOG_WARN("bip exception: {}", e.what());
        }
    }

    template <typename T> std::pair<T*, size_t> find(std::string_view name) {
        if (!initialized()) {
            return {nullptr, 0};
        }
        try {
            auto found = m_SharedMemory->find<T>(name.data());
            return {found.first, found.second};
        } catch (const interprocess_exception& e) {
            SPDLOG_WARN("bip exception: {}", e.what());
        }
        return {nullptr, 0};
    }

    template <typename T, typename... Args> T* construct(std::string_view name, Args&&... args) {
        if (!initialized()) {
            return nullptr;
        }
        try {
            return m_SharedMemory->construct<T>(name.data())(std::forward<Args>(args)...);
        } catch (const interprocess_exception& e) {
            SPDLOG_WARN("bip exception: {}", e.what());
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
            SPDLOG_WARN("bip exception: {}", e.what());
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
    static boost::posix_time::ptime deadlineAfter(size_t ms);

    std::shared_ptr<managed_shared_memory> m_SharedMemory;
    interprocess_condition* m_Condition = nullptr;
    interprocess_mutex* m_Mutex = nullptr;
    std::string m_Name;
};

} // namespace telvaron::interproc

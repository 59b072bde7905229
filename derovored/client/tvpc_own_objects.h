#pragma once

#include "derovored/common/communicator/communicator.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <string>
#include <type_traits>

namespace telvaron::periphery {

// Takes away a plain value that the service made under `name`, but only while
// the name still leads to `made`: another process may have removed it and
// made its own since. Look-up and removal share the segment's own lock, so
// this holds against processes that take that lock. A failure is only logged,
// so that a caller that cleans up never throws.
template <typename T>
void destroyOwnValue(interproc::Communicator& writer, const std::string& name,
                     const T* made) noexcept {
    static_assert(std::is_trivially_destructible_v<T>, "nothing is read back to destroy it");
    auto memory = writer();
    if (!memory || !made) {
        return;
    }
    try {
        bool replaced = false;
        auto findAndDestroy = [&] {
            if (memory->find<T>(name.c_str()).first != made) {
                replaced = true;
                return;
            }
            memory->destroy<T>(name.c_str());
        };
        memory->atomic_func(findAndDestroy);
        if (replaced) {
            SPDLOG_ERROR("'{}' was removed or replaced by another process; left as it is", name);
        }
    } catch (const std::exception& e) {
        SPDLOG_ERROR("failed to remove '{}', error: {}", name, e.what());
    }
}

} // namespace telvaron::periphery

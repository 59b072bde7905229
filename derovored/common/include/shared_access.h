#pragma once

#include <type_traits>

namespace telvaron::derovored {

// The codes in the segment are read and written by two processes without a
// lock, so each access is one whole atomic load or store.
template <typename T> T loadShared(const T* value) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "one whole access only");
    T result;
    __atomic_load(value, &result, __ATOMIC_ACQUIRE);
    return result;
}

template <typename T> void storeShared(T* value, T newValue) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8, "one whole access only");
    __atomic_store(value, &newValue, __ATOMIC_RELEASE);
}

} // namespace telvaron::derovored

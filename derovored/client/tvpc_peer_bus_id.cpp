#include "derovored/client/tvpc_peer_bus_id.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace telvaron::periphery {

namespace {

// Addresses as numbers: a crafted pointer may lie anywhere, and arithmetic on
// it as a pointer could overflow.
uintptr_t address(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

bool pointsInto(AddressRange range, uintptr_t at) {
    return at >= address(range.begin) && at - address(range.begin) < range.size;
}

bool holds(AddressRange range, uintptr_t at, size_t size) {
    const uintptr_t begin = address(range.begin);
    return at >= begin && at - begin <= range.size && size <= range.size - (at - begin);
}

} // namespace

bool busIdCharactersValid(AddressRange object, const char* data, size_t size,
                          AddressRange segment) {
    const uintptr_t at = address(data);
    if (size > MAX_BUS_ID_LENGTH || !holds(segment, at, size)) {
        return false;
    }
    return !pointsInto(object, at) || holds(object, at, size);
}

std::optional<std::string> copyBusId(const SharedString& busid, AddressRange segment) {
    // The peer may rewrite the header at any time: the pair read here is the
    // one checked and the one copied, and nothing reads the header again.
    const char* const data = busid.data();
    const size_t size = busid.size();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (!busIdCharactersValid({&busid, sizeof busid}, data, size, segment)) {
        return std::nullopt;
    }
    std::string text(data, size);
    if (!busIdTextValid(text)) {
        return std::nullopt;
    }
    return text;
}

bool busIdTextValid(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

} // namespace telvaron::periphery

#pragma once

#include "derovored/common/include/p_definitions.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace telvaron::periphery {

using telvaron::derovored::SharedString;

// A USB/IP bus ID field holds 31 characters and a NUL.
constexpr size_t MAX_BUS_ID_LENGTH = 31;

// A span of this process's address space.
struct AddressRange {
    const void* begin = nullptr;
    size_t size = 0;
};

// Whether `size` characters at `data`, as a string object at `object` gives
// them, can be a bus ID: not too long, inside the mapped `segment`, and
// inside the object itself when they start there (a short string keeps them
// in its own bytes). The object lies in the world-writable segment, so its
// header may say anything.
bool busIdCharactersValid(AddressRange object, const char* data, size_t size, AddressRange segment);

// Whether the text can be a bus ID: printable ASCII only. A line break or an
// escape would let a peer forge the service's log lines.
bool busIdTextValid(std::string_view text);

// The peer's "busid", copied once; nullopt when its header fails the check
// above or its text the one before. Nothing outside the object and its
// characters is read.
std::optional<std::string> copyBusId(const SharedString& busid, AddressRange segment);

} // namespace telvaron::periphery

#pragma once

#include "derovored/common/communicator/communicator.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <string>

namespace telvaron::periphery {

// Destroys an object that the service made itself; a failure is only logged,
// so that a caller that cleans up never throws.
template <typename T>
void destroyOwnObject(interproc::Communicator& writer, const std::string& name) noexcept {
    try {
        writer.destroy<T>(name);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("failed to remove '{}', error: {}", name, e.what());
    }
}

} // namespace telvaron::periphery

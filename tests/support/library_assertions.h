#pragma once

namespace telvaron::test {

// The shared-memory library's own assertions are on in a build without
// NDEBUG; the service and the tests are built alike.
constexpr bool LIBRARY_ASSERTIONS_ON =
#ifdef NDEBUG
    false;
#else
    true;
#endif

} // namespace telvaron::test

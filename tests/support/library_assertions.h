#pragma once

namespace telvaron::test {

// The shared-memory library's own assertions are on in a build without
// NDEBUG, unless the build disables them; the service and the tests are built
// alike.
constexpr bool LIBRARY_ASSERTIONS_ON =
#if defined(NDEBUG) || defined(BOOST_DISABLE_ASSERTS)
    false;
#else
    true;
#endif

} // namespace telvaron::test

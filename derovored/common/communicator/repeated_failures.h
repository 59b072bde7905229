#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace telvaron::interproc {

// Keeps a failure that comes back on every pass of a loop from filling the
// log: the first one gets a line at once, later ones at most one line per
// period, and each line tells how many failures it stands for. Each loop
// keeps its own; it takes no lock.
class RepeatedFailures {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedFailures(Clock::duration period) : m_Period(period) {}

    // Counts a failure at `now`. The number of failures that a line logged now
    // stands for, this one and those not logged before it; 0 while no line is
    // due yet.
    size_t count(Clock::time_point now = Clock::now());

private:
    Clock::duration m_Period;
    std::optional<Clock::time_point> m_LastLine;
    size_t m_Unlogged = 0;
};

} // namespace telvaron::interproc

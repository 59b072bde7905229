#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace telvaron::interproc {

// Keeps a failure that comes back on every pass of a loop from filling the
// log. Failures are told apart by their text: the first of each kind gets a
// line at once, later ones at most one line per period, and each line tells
// how many failures of its kind it stands for. Those that no line stood for
// yet are reported once when the loop's owner lets this go. Each loop keeps
// its own; it takes no lock.
class RepeatedFailures {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatedFailures(Clock::duration period) : m_Period(period) {}
    ~RepeatedFailures();
    RepeatedFailures(const RepeatedFailures&) = delete;
    RepeatedFailures& operator=(const RepeatedFailures&) = delete;

    // Counts a failure of this text at `now`. The number of failures of its
    // kind that a line logged now stands for, this one and those not logged
    // before it; 0 while no line is due yet.
    size_t count(const std::string& text, Clock::time_point now = Clock::now());

    // Logs one line for each kind with failures that no line stood for yet.
    void flush();

private:
    struct Kind {
        std::string text;
        Clock::time_point lastLine;
        size_t unlogged = 0;
    };

    Clock::duration m_Period;
    std::vector<Kind> m_Kinds;
};

} // namespace telvaron::interproc

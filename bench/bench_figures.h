#pragma once

#include <chrono>
#include <string>
#include <vector>

// The figures that the benchmarks report for the final table, in the order
// they were reported, the notes that go with them, and the sample
// statistics behind most of them.
namespace telvaron::bench {

void reportFigure(const std::string& what, double value, const std::string& unit);

// The figure last reported under `what`, or a negative value.
double figure(const std::string& what);

// A markdown table of every figure reported.
std::string figureTable();

// A sentence on how figures were measured, once per text, for below the table.
void reportNote(const std::string& text);
// The notes as a markdown list, in the order they were reported; empty without any.
std::string noteList();

// Percentiles of a set of durations, in microseconds.
struct Percentiles {
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
};

Percentiles percentiles(std::vector<double> micros);

// Reports "<what>, median", "p90", "p99" and "max" in microseconds.
void reportPercentiles(const std::string& what, const Percentiles& p);

// Reports "<what>, fastest of N" and "<what>, slowest of N", the samples
// given in `unit`; nothing without samples.
void reportRange(const std::string& what, const std::vector<double>& samples,
                 const std::string& unit);

inline double microsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace telvaron::bench

#pragma once

#include <chrono>
#include <string>
#include <vector>

// The figures that the benchmarks report for the final table, in the order
// they were reported, and the sample statistics behind most of them.
namespace telvaron::bench {

void reportFigure(const std::string& what, double value, const std::string& unit);

// The figure last reported under `what`, or a negative value.
double figure(const std::string& what);

// A markdown table of every figure reported.
std::string figureTable();

// Percentiles of a set of durations, in microseconds.
struct Percentiles {
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
};

Percentiles percentiles(std::vector<double> micros);

// Reports "<what> p50", "p90" and "p99" in microseconds.
void reportPercentiles(const std::string& what, const Percentiles& p);

inline double microsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace telvaron::bench

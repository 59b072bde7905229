/*
 * Keeps one process-wide list of named figures and one list of note texts, both under a single
 * mutex so that benchmarks on any thread can report. A figure reported again under the same name
 * is replaced where it stands, so the table keeps first-report order with the latest value. A note
 * repeated word for word is kept once. percentiles() and reportRange() reduce sample vectors and
 * pass the results to reportFigure(), and figureTable() and noteList() render everything at the
 * end.
 */
#include "bench/bench_figures.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace telvaron::bench {

namespace {

struct Figure {
    std::string what;
    double value;
    std::string unit;
};

std::mutex figuresMutex;
std::vector<Figure> figures;
std::vector<std::string> notes;

} // namespace

void reportFigure(const std::string& what, double value, const std::string& unit) {
    std::lock_guard lock(figuresMutex);
    auto known = std::find_if(figures.begin(), figures.end(),
                              [&](const Figure& f) { return f.what == what; });
    if (known != figures.end()) {
        *known = {what, value, unit};
    } else {
        figures.push_back({what, value, unit});
    }
}

double figure(const std::string& what) {
    std::lock_guard lock(figuresMutex);
    for (const auto& f : figures) {
        if (f.what == what) {
            return f.value;
        }
    }
    // -1 marks a name that was never reported.
    return -1;
}

std::string figureTable() {
    std::lock_guard lock(figuresMutex);
    std::string table = "| what | figure | unit |\n|---|---:|---|\n";
    char value[32];
    for (const auto& f : figures) {
        // Values of 100 or more print as whole numbers, smaller ones with two decimals: 1234.6
        // prints as "1235" and 12.3456 as "12.35".
        std::snprintf(value, sizeof(value), f.value >= 100 ? "%.0f" : "%.2f", f.value);
        table += "| " + f.what + " | " + value + " | " + f.unit + " |\n";
    }
    return table;
}

void reportNote(const std::string& text) {
    std::lock_guard lock(figuresMutex);
    if (std::find(notes.begin(), notes.end(), text) == notes.end()) {
        notes.push_back(text);
    }
}

std::string noteList() {
    std::lock_guard lock(figuresMutex);
    std::string list;
    for (const auto& note : notes) {
        list += "- " + note + "\n";
    }
    return list;
}

Percentiles percentiles(std::vector<double> micros) {
    if (micros.empty()) {
        return {};
    }
    std::sort(micros.begin(), micros.end());
    // The index is q times the last index, rounded down. For 10 samples, p50 is element 4, p90 and
    // p99 are both element 8, and max is element 9.
    auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    return {at(0.50), at(0.90), at(0.99), micros.back()};
}

void reportPercentiles(const std::string& what, const Percentiles& p) {
    reportFigure(what + ", median", p.p50, "µs");
    reportFigure(what + ", p90", p.p90, "µs");
    reportFigure(what + ", p99", p.p99, "µs");
    reportFigure(what + ", max", p.max, "µs");
}

void reportRange(const std::string& what, const std::vector<double>& samples,
                 const std::string& unit) {
    if (samples.empty()) {
        return;
    }
    const auto [fastest, slowest] = std::minmax_element(samples.begin(), samples.end());
    const std::string count = std::to_string(samples.size());
    reportFigure(what + ", fastest of " + count, *fastest, unit);
    reportFigure(what + ", slowest of " + count, *slowest, unit);
}

} // namespace telvaron::bench

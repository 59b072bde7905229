// Entry of the benchmarks: runs them under umockdev's preload (the sysfs
// fixture needs it), prints Google Benchmark's own report, then one table
// of the figures with the notes on how they were measured, and writes both
// with the machine they came from into the file named by --results=FILE.
#include "bench/bench_figures.h"
#include "fuzz/support/fuzz_support.h"
#include "tests/support/peer_namespaces.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace {

std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown";
}

std::string machine() {
    utsname name{};
    uname(&name);
    std::ostringstream out;
    out << std::thread::hardware_concurrency() << " cores (nproc), " << cpuModel() << ", Linux "
        << name.release;
    return out.str();
}

// The machine's load (the figures are latencies), read when the run begins and ends.
std::string loadAverage() {
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five, fifteen;
    loadavg >> one >> five >> fifteen;
    return one + " / " + five + " / " + fifteen;
}

std::string today() {
    char text[32];
    std::time_t now = std::time(nullptr);
    std::strftime(text, sizeof(text), "%Y-%m-%d", std::gmtime(&now));
    return text;
}

void writeResults(const std::string& path, const std::string& table, const std::string& notes,
                  bool isolated, const std::string& loadBefore, const std::string& loadAfter) {
    std::ofstream out(path);
    out << "# Benchmark figures\n\n"
        << "Measured " << today() << " on " << machine() << ", with `scripts/bench.sh` "
        << "(optimised build"
        << (isolated ? ", /dev/shm and the service's log folder on a private tmpfs" : "")
        << "), load average " << loadBefore << " at the start and " << loadAfter
        << " at the end (1 / 5 / 15 min).\n\n"
        << table;
    if (!notes.empty()) {
        out << "\n" << notes;
    }
    if (std::strlen(TVPC_BENCH_MISSING) > 0) {
        out << "\nNot measured yet, their code had not landed:\n\n" << TVPC_BENCH_MISSING << "\n";
    }
}

} // namespace

int main(int argc, char** argv) {
    telvaron::fuzz::runUnderUmockdev(&argc, &argv);
    // The service's segment name and log folder are fixed: keep them, and the
    // service started here, apart from anything else on the machine.
    bool isolated = false;
    if (geteuid() == 0) {
        telvaron::test::enterPrivateNamespaces();
        isolated = true;
    }
    std::string results;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--results=", 10) == 0) {
            results = argv[i] + 10;
        }
    }
    // The backend logs through the default logger; keep its lines out of the report.
    spdlog::set_level(spdlog::level::off);

    const std::string load = loadAverage();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::string table = telvaron::bench::figureTable();
    std::string notes = telvaron::bench::noteList();
    std::printf("\n%s\n%s", table.c_str(), notes.c_str());
    if (std::strlen(TVPC_BENCH_MISSING) > 0) {
        std::printf("\nnot built yet (code missing):\n%s\n", TVPC_BENCH_MISSING);
    }
    if (!results.empty()) {
        writeResults(results, table, notes, isolated, load, loadAverage());
        std::printf("\nwritten to %s\n", results.c_str());
    }
    return 0;
}

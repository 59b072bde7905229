#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build-bench), runs them and prints
# the table of figures; the table, with the machine it came from, is also
# written to bench/RESULTS.md. Takes about two minutes, 30 s of it the idle
# measurement. Extra arguments go to Google Benchmark, e.g.
#   scripts/bench.sh --benchmark_filter=Names
# Run it on a quiet machine: the figures are latencies.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build-bench
mkdir -p "$BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTVPC_BUILD_BENCHMARKS=ON \
    >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" --target tvpc_bench -j "$(nproc)"

"$BUILD/bench/tvpc_bench" --results=bench/RESULTS.md "$@"

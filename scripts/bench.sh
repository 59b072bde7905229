#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build-bench), runs them and prints
# the table of figures; the table, with the machine it came from, is also
# written to bench/RESULTS.md. Takes about two minutes and a half with the
# build: 30 s the idle measurement, 25 s DEVICE_LIST over 50 devices, 15 s the
# round trips, 25 s the starts and stops; each request that waits for the
# reader's next pass adds a second to the back-to-back rows, which stop after
# 60 s each (at most about 4 minutes and a half then).
# Extra arguments go to Google Benchmark, e.g.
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

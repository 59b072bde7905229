#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in
# build-fuzz and runs them.
#
#   scripts/fuzz.sh SECONDS   every target for SECONDS each, at most
#                             FUZZ_JOBS (default 3) at a time; fails on any
#                             crash, leak, time-out or sanitizer report
#   scripts/fuzz.sh           every target at once until interrupted (Ctrl-C)
#
# FUZZ_TARGETS="a b" limits the run to those targets. Each target starts
# from its seed corpus (fuzz/corpus/<target>) and its kept regression inputs
# (fuzz/regressions/<target>) and grows a working corpus in
# build-fuzz/corpus/<target>. A finding is saved under
# build-fuzz/artifacts/<target>/; once fixed, copy it into
# fuzz/regressions/<target>/ so that every test build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-0}
JOBS=${FUZZ_JOBS:-3}
BUILD=build-fuzz

echo "== building the fuzz targets in ${BUILD}"
mkdir -p "$BUILD"
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DTVPC_BUILD_FUZZERS=ON -DTVPC_SANITIZER=address -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" --target fuzzers -j "$(nproc)"

mapfile -t TARGETS < <(grep -v '^$' "$BUILD/fuzz/targets.txt" || true)
if [ -n "${FUZZ_TARGETS:-}" ]; then
    read -r -a TARGETS <<<"$FUZZ_TARGETS"
fi
if [ "${#TARGETS[@]}" -eq 0 ]; then
    echo "fuzz: no target is built yet"
    exit 0
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_target NAME: one libFuzzer run; its log in $BUILD/logs/NAME.log.
run_target() {
    local name=$1 seeds
    mkdir -p "$BUILD/corpus/$name" "$BUILD/artifacts/$name" "$BUILD/logs"
    seeds=()
    for dir in "fuzz/corpus/$name" "fuzz/regressions/$name"; do
        [ -d "$dir" ] && seeds+=("$dir")
    done
    local args=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$BUILD/artifacts/$name/")
    local bound=()
    if [ "$SECONDS_EACH" -gt 0 ]; then
        args+=(-max_total_time="$SECONDS_EACH")
        # A hang that libFuzzer itself cannot end still ends the run.
        bound=(timeout --signal=KILL $((SECONDS_EACH + 120)))
    fi
    "${bound[@]}" "$BUILD/fuzz/$name" "${args[@]}" "$BUILD/corpus/$name" "${seeds[@]}" \
        >"$BUILD/logs/$name.log" 2>&1
}

# summary NAME STATUS: one line of figures from the run's log.
summary() {
    local name=$1 status=$2
    local log="$BUILD/logs/$name.log" execs rate cov ft corpus
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    corpus=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 | cut -d' ' -f2)
    printf '%-26s %-8s %12s %9s %7s %7s %12s\n' "$name" "$status" "${execs:-?}" "${rate:-?}" \
        "${cov:-?}" "${ft:-?}" "$corpus"
}

pids=()
names=()
failed=0
reap() { # waits for the oldest running target and reports it
    local status=ok rc
    # A signal can end the wait early: wait until the run is really over.
    while kill -0 "${pids[0]}" 2>/dev/null; do
        wait "${pids[0]}" || true
    done
    rc=$(cat "$BUILD/logs/${names[0]}.rc" 2>/dev/null || echo 1)
    # 72: libFuzzer stopped by Ctrl-C, the way an open-ended run ends.
    if [ "$rc" -eq 72 ] && [ "$SECONDS_EACH" -eq 0 ]; then
        status=stopped
    elif [ "$rc" -ne 0 ]; then
        status=FINDING
    fi
    if [ "$status" = FINDING ]; then
        failed=1
        echo "== ${names[0]}: finding; the end of its log ($BUILD/logs/${names[0]}.log):"
        tail -60 "$BUILD/logs/${names[0]}.log"
        ls "$BUILD/artifacts/${names[0]}/" 2>/dev/null || true
    fi
    summary "${names[0]}" "$status" >>"$BUILD/logs/summary.txt"
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
}

parallel=$JOBS
if [ "$SECONDS_EACH" -eq 0 ]; then
    parallel=${#TARGETS[@]}
    echo "== fuzzing ${TARGETS[*]} until interrupted; logs in $BUILD/logs"
    # Ctrl-C reaches the fuzzers through the terminal; a signal sent to this
    # script alone is passed on to each fuzzer as Ctrl-C.
    trap 'for p in "${pids[@]}"; do pkill -INT -P "$p" || true; done' INT TERM
else
    echo "== fuzzing each target for ${SECONDS_EACH} s, ${JOBS} at a time"
fi
mkdir -p "$BUILD/logs"
: >"$BUILD/logs/summary.txt"

for name in "${TARGETS[@]}"; do
    if [ "${#pids[@]}" -ge "$parallel" ]; then
        reap
    fi
    rm -f "$BUILD/logs/$name.rc"
    {
        rc=0
        run_target "$name" || rc=$?
        echo "$rc" >"$BUILD/logs/$name.rc"
    } &
    pids+=($!)
    names+=("$name")
done
while [ "${#pids[@]}" -gt 0 ]; do
    reap
done

printf '%-26s %-8s %12s %9s %7s %7s %12s\n' target result executions exec/s cov ft corpus
cat "$BUILD/logs/summary.txt"
exit "$failed"

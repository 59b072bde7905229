#!/usr/bin/env bash
# Builds and runs every test: the plain build (with the real-kernel test under
# QEMU), the AddressSanitizer+UBSan and ThreadSanitizer builds, and a short
# run of every fuzz target. Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

JOBS=$(nproc)

build() { # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

echo "== plain build"
build build
ctest --test-dir build -j "$JOBS" --output-on-failure --no-tests=error

# Sanitizer settings for every process of the sanitizer test runs,
# including the service binary that tests start under umockdev's preload,
# which comes before gcc's ASan runtime in the library list (ASan refuses
# that unless told not to check). Every report fails the test: ASan and UBSan
# stop at the first, ThreadSanitizer exits non-zero after reporting.
export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

for san in address thread; do
  echo "== ${san} sanitizer build"
  build "build-${san}" -DTVPC_SANITIZER="${san}" -DCMAKE_BUILD_TYPE=Debug
  ctest --test-dir "build-${san}" -j "$JOBS" --output-on-failure --no-tests=error -LE qemu
done

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing, a short bounded run of each target"
  ./scripts/fuzz.sh 30
fi

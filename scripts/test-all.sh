#!/usr/bin/env bash
# Builds and runs every test: the plain build (with the real-kernel test under
# QEMU), the AddressSanitizer+UBSan and ThreadSanitizer builds, and a short
# run of every fuzz target. Any failure or sanitizer report fails the run.
# The README's run command runs before and after all of it, so both orders
# of the README's two commands are tried in one checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

JOBS=$(nproc)

# Every option a build relies on is given, whatever an earlier configure of
# the same folder left in its cache.
build() { # build DIR [cmake args...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DTVPC_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# The README's first command, with a host and port, in a private /dev/shm and
# /var/log: with no peer's segment the service must refuse to start (status 1).
readme_run_command() {
  local command
  command=$(awk '/^```sh$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' README.md)
  command=${command//HOST PORT/127.0.0.1 3240}
  echo "== the README's run command: $command"
  local status=0 out
  out=$(mktemp)
  unshare --mount --propagation private -- bash -c \
    'mount -t tmpfs none /dev/shm && mount -t tmpfs none /var/log && eval "$1"' _ "$command" \
    >"$out" 2>&1 || status=$?
  if [ "$status" -ne 1 ] || ! grep -q "Exception: No such file or directory" "$out"; then
    cat "$out"
    echo "the README's run command: status $status, expected 1 with its start-up error" >&2
    exit 1
  fi
  rm -f "$out"
}

readme_run_command

echo "== plain build"
build build -DTVPC_SANITIZER= -DCMAKE_BUILD_TYPE=RelWithDebInfo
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

readme_run_command

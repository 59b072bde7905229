#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the fuzzers,
# the benchmarks and the real-kernel test need. Safe to run again: only
# missing packages are fetched.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # libraries of the service; 1.81 is required (robust mutexes, lock time-outs)
  libboost1.81-dev libspdlog-dev libfmt-dev libusb-1.0-0-dev libudev-dev usb.ids
  # tests, sanitizers, fuzzing and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev
  clang libclang-rt-14-dev llvm
  # the real-kernel test under QEMU
  qemu-system-x86 busybox-static cpio kmod xz-utils
  # code style
  clang-format
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Shows the service at work on a machine without USB hardware: the test peer
# makes the segment, the service starts against a fake sysfs with one USB
# stick (umockdev), the peer asks for the device list and then for STOP.
#
#   scripts/try-it.sh            builds what it needs in build/, then runs
#
# TVPC_SERVICE and TVPC_TEST_PEER, when set, name the two programs to use
# instead (no build). Everything runs in a private mount namespace with its
# own /dev/shm and /var/log: a real peer's segment and the machine's logs are
# never touched. Needs root (for the namespace). Exits 0 when the service
# listed the stick and stopped with status 0.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
  if [ -z "${TVPC_SERVICE:-}" ] || [ -z "${TVPC_TEST_PEER:-}" ]; then
    # The build prints nothing of its own; the first one takes a while.
    echo "== building the service and the test peer in build/ (the first run builds them; later runs only check the build)"
    cmake -S . -B build -G Ninja -DTVPC_BUILD_TESTS=ON >/dev/null
    cmake --build build --target tv-periphery-client test_peer >/dev/null
    export TVPC_SERVICE=$PWD/build/derovored/client/tv-periphery-client
    export TVPC_TEST_PEER=$PWD/build/tests/support/test_peer
  fi
  exec unshare --mount --propagation private -- "$0" --inside
fi

mount -t tmpfs tvpc-try-shm /dev/shm
mount -t tmpfs tvpc-try-log /var/log

coproc PEER { "$TVPC_TEST_PEER"; }
peer_in=${PEER[1]}
peer_out=${PEER[0]}
read -r reply <&"$peer_out"
[ "$reply" = "ok ready" ] || { echo "test peer did not start: $reply" >&2; exit 1; }

# ask COMMAND: one line to the peer, its answer in $reply (and on screen).
ask() {
  echo "$1" >&"$peer_in"
  read -r reply <&"$peer_out"
  printf 'peer> %-20s %s\n' "$1" "$reply"
}

# Its console shows the same lines as its log file, printed at the end.
echo "== service: tv-periphery-client 127.0.0.1 3240"
umockdev-run -d scripts/try-it/usb-stick.umockdev -- \
  "$TVPC_SERVICE" 127.0.0.1 3240 >/dev/null 2>&1 &
service=$!

failed=0
echo "== DEVICE_LIST (request 0)"
ask "post 0"
ask "await-answer 5000"
[ "$reply" = "ok SUCCESS" ] || failed=1
ask "devices"
[ "$reply" = "ok 1" ] || failed=1
read -r device <&"$peer_out"
echo "      $device"
# A peer reads the answer, then removes what it was given.
ask "destroy usb-flash-devices"
ask "destroy response"

echo "== STOP (request 10; its response stays IN_PROGRESS)"
ask "post 10"
status=0
wait "$service" || status=$?
echo "service exit status: $status"
[ "$status" -eq 0 ] || failed=1
echo "quit" >&"$peer_in"

echo "== the service's daily log file"
for log in /var/log/Telvaron/*; do
  echo "$log:"
  cat "$log"
done
exit "$failed"

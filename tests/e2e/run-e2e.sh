#!/usr/bin/env bash
# run-e2e.sh --cache DIR --work DIR --script GUEST_SCRIPT [--timeout S] [--env NAME=VALUE]...
# Provisions Debian's kernel (cached), packs the initramfs, boots QEMU with an
# xHCI controller, a USB keyboard and a USB stick, and runs GUEST_SCRIPT in
# the guest (host root read-only, results folder WORK/out writable). Exits
# with the script's status; on failure prints everything the guest printed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

cache="" work="" script="" timeout=300 envs=()
while [ $# -gt 0 ]; do
    case $1 in
    --cache) cache=$2 ;;
    --work) work=$2 ;;
    --script) script=$2 ;;
    --timeout) timeout=$2 ;;
    --env) envs+=("$2") ;;
    *) echo "run-e2e: unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done
[ -n "$work" ] && [ -n "$script" ] || { echo "run-e2e: --work and --script are required" >&2; exit 2; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
script=$(cd "$(dirname "$script")" && pwd)/$(basename "$script")
# A shared cache outlives build folders; without write access keep it in the build.
if [ -z "$cache" ] || ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
    cache=$work/../kernel-cache
fi

kdir=$("$here/provision-kernel.sh" "$cache")
version=$(cat "$kdir/version")
"$here/make-initramfs.sh" "$kdir" "$here/init" "$work/initramfs.gz"

out=$work/out
rm -rf "$out"
mkdir -p "$out"
# The stick's first bytes, read back through an imported stick, show that
# data crosses the USB/IP connection.
mark=tvpc-e2e-stick
rm -f "$work/stick.img"
truncate -s 16M "$work/stick.img"
printf '%s' "$mark" | dd of="$work/stick.img" conv=notrunc status=none

{
    echo "export E2E_SCRIPT='$script'"
    echo "export E2E_OUT='$out'"
    echo "export E2E_KERNEL_VERSION='$version'"
    echo "export E2E_MODULES='$kdir/root/lib/modules/$version'"
    echo "export E2E_STICK_MARK='$mark'"
    for kv in "${envs[@]}"; do
        echo "export ${kv%%=*}='${kv#*=}'"
    done
} >"$work/guest.env"

serial=$work/serial.log
status=0
timeout --kill-after=10 "$timeout" qemu-system-x86_64 \
    -accel tcg -m 1024 -nodefaults -display none -no-reboot \
    -serial "file:$serial" \
    -kernel "$kdir/kernel" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 acpi=off norandmaps quiet panic=-1 rdinit=/init tvpc_env=$work/guest.env" \
    -device qemu-xhci,id=xhci \
    -device usb-kbd,bus=xhci.0 \
    -drive if=none,id=stick,format=raw,file="$work/stick.img" \
    -device usb-storage,bus=xhci.0,drive=stick \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs local,path="$out",mount_tag=results,security_model=none,multidevs=remap ||
    status=$?

result=$(cat "$out/result" 2>/dev/null || true)
if [ "$status" -ne 0 ]; then
    echo "run-e2e: QEMU ended with status $status (124: no result within ${timeout} s)"
fi
cat "$serial" 2>/dev/null || true
if [ "$result" != 0 ]; then
    echo "run-e2e: guest script failed (result '${result:-none}'); guest files in $out"
    exit 1
fi
echo "run-e2e: guest script passed"

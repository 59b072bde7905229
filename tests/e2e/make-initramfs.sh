#!/usr/bin/env bash
# make-initramfs.sh KERNEL_DIR INIT OUTPUT
# Packs a busybox initramfs: the init script, busybox-static, and the
# modules (with their dependencies, in load order) that init needs to mount
# the host's root over 9p with an overlay.
set -euo pipefail

kdir=${1:?usage: make-initramfs.sh KERNEL_DIR INIT OUTPUT}
init=${2:?}
out=${3:?}
version=$(cat "$kdir/version")
busybox=/bin/busybox
[ -x "$busybox" ] || busybox=/usr/bin/busybox
! ldd "$busybox" >/dev/null 2>&1 ||
    { echo "initramfs: $busybox is not static (install busybox-static)" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage"/{bin,dev,proc,sys,lower,rw,newroot,modules}
cp "$busybox" "$stage/bin/busybox"
cp "$init" "$stage/init"
chmod 755 "$stage/init"

modprobe -d "$kdir/root" -S "$version" --show-depends -a \
    virtio_pci 9pnet_virtio 9p overlay |
    awk '$1 == "insmod" { print $2 }' |
    while read -r ko; do
        name=$(basename "$ko")
        if [ ! -e "$stage/modules/$name" ]; then
            cp "$ko" "$stage/modules/$name"
            echo "$name" >>"$stage/modules/order"
        fi
    done

(cd "$stage" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 >"$out.tmp"
mv "$out.tmp" "$out"

#!/usr/bin/env bash
# provision-kernel.sh CACHE_DIR
# Fetches Debian's kernel image package (the one linux-image-amd64 depends on)
# without installing it, unpacks it under CACHE_DIR/<version>, indexes its
# modules and extracts the uncompressed vmlinux for the faster PVH boot.
# Prints the folder of the unpacked kernel. A second run finds it and
# downloads nothing.
set -euo pipefail

cache=${1:?usage: provision-kernel.sh CACHE_DIR}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# One provisioning at a time (the plain and the sanitizer builds share it).
exec 9>"$cache/.lock"
flock 9

image_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }'
}

# A kernel that an earlier run unpacked, for when apt cannot help.
cached_kernel() {
    local ready
    ready=$(ls -t "$cache"/*/.ready 2>/dev/null | head -n 1)
    [ -n "$ready" ] && dirname "$ready"
}

fetch() { # fetch PACKAGE: the .deb into $cache/download
    rm -rf "$cache/download"
    mkdir -p "$cache/download"
    (cd "$cache/download" && apt-get -qq -o APT::Sandbox::User=root download "$1") >&2
}

pkg=$(image_package)
if [ -z "$pkg" ]; then
    apt-get update -qq >&2 || true
    pkg=$(image_package)
fi
if [ -z "$pkg" ]; then
    dir=$(cached_kernel) || { echo "provision: no kernel package behind linux-image-amd64" >&2; exit 1; }
    echo "provision: apt names no kernel; using $dir" >&2
    echo "$dir"
    exit 0
fi
version=${pkg#linux-image-}
dir="$cache/$version"

if [ -f "$dir/.ready" ]; then
    echo "$dir"
    exit 0
fi

# Stale package lists name a version the mirror no longer has: update once.
if ! fetch "$pkg" && ! { apt-get update -qq >&2 && fetch "$pkg"; }; then
    dir=$(cached_kernel) || { echo "provision: cannot download $pkg" >&2; exit 1; }
    echo "provision: cannot download $pkg; using $dir" >&2
    echo "$dir"
    exit 0
fi
rm -rf "$dir"
mkdir -p "$dir"
dpkg-deb -x "$cache"/download/"$pkg"_*.deb "$dir/root"
depmod -b "$dir/root" "$version"

vmlinuz="$dir/root/boot/vmlinuz-$version"
[ -f "$vmlinuz" ] || { echo "provision: $vmlinuz missing" >&2; exit 1; }

# The uncompressed kernel boots through its PVH entry, several seconds
# faster under TCG. Find the xz stream inside the bzImage; keep vmlinuz
# when no stream yields an ELF image.
extract_vmlinux() {
    local off
    for off in $(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | cut -d: -f1); do
        tail -c +$((off + 1)) "$vmlinuz" | xz -dc 2>/dev/null >"$dir/vmlinux.tmp" || true
        if [ "$(head -c 4 "$dir/vmlinux.tmp" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
            mv "$dir/vmlinux.tmp" "$dir/vmlinux"
            return 0
        fi
    done
    rm -f "$dir/vmlinux.tmp"
    return 1
}
if command -v xz >/dev/null && extract_vmlinux; then
    ln -sf vmlinux "$dir/kernel"
else
    ln -sf "root/boot/vmlinuz-$version" "$dir/kernel"
fi

echo "$version" >"$dir/version"
rm -rf "$cache/download"
touch "$dir/.ready"
# Older kernels are not booted any more.
for old in "$cache"/*/; do
    [ "${old%/}" = "$dir" ] || rm -rf "$old"
done
echo "$dir"

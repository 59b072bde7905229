# Helpers of the guest scripts (POSIX sh). Sourced; E2E_OUT is the shared
# results folder, E2E_BIN the build folder of the test programs.
set -eu

USB=/sys/bus/usb/devices
USBIP_HOST=/sys/bus/usb/drivers/usbip-host
VHCI=/sys/devices/platform/vhci_hcd.0
KBD_IDS=0627:0001
STICK_IDS=46f4:0001

step() { echo "== $*"; }

dump_state() {
    echo "--- USB devices"
    list_usb
    echo "--- vhci_hcd.0 ports in use"
    awk 'NR > 1 && $3 != "004"' "$VHCI/status" 2>/dev/null || true
    echo "--- kernel log (tail)"
    dmesg | tail -n 40
    echo "--- kernel faults since the script began"
    kernel_faults || true
}

# The kernel log's lines that report a kernel fault (WARN, BUG, oops) after
# the time stamp KERNEL_LOG_MARK; the boot's own lines do not count.
KERNEL_FAULTS='WARNING:|BUG:|kernel BUG at|Oops|general protection fault|Kernel panic'
KERNEL_LOG_MARK=0
mark_kernel_log() {
    KERNEL_LOG_MARK=$(dmesg | awk -F'[][]' 'END { print $2 + 0 }')
}
kernel_faults() {
    dmesg | awk -F'[][]' -v since="$KERNEL_LOG_MARK" '$2 + 0 > since' | grep -E "$KERNEL_FAULTS"
}
expect_no_kernel_faults() {
    dmesg >"$E2E_OUT/kernel.log"
    if kernel_faults >"$E2E_OUT/kernel-faults.log"; then
        cat "$E2E_OUT/kernel-faults.log"
        fail "the kernel log reports faults (above; whole log in kernel.log)"
    fi
    echo "ok: no kernel faults in the kernel log"
}

# FAIL_HOOK: a function of the script that adds its own evidence to a failure.
fail() {
    echo "FAIL: $*"
    dump_state
    [ -z "${FAIL_HOOK:-}" ] || "$FAIL_HOOK"
    exit 1
}

# expect DESCRIPTION COMMAND...: the command must succeed.
expect() {
    desc=$1
    shift
    "$@" || fail "$desc"
    echo "ok: $desc"
}

# wait_for SECONDS DESCRIPTION COMMAND...: polls until the command succeeds;
# the kernel probes and tears down devices asynchronously.
wait_for() {
    tries=$(($1 * 10))
    desc=$2
    shift 2
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || fail "no $desc"
        sleep 0.1
    done
    echo "ok: $desc"
}

# write_attr VALUE FILE: one write to a sysfs attribute, failing the test on error.
write_attr() {
    printf '%s' "$1" >"$2" || fail "write '$1' to $2"
}

driver_of() {
    if [ -L "$USB/$1/driver" ]; then
        basename "$(readlink "$USB/$1/driver")"
    else
        echo none
    fi
}
has_driver() { [ "$(driver_of "$1")" = "$2" ]; }
attr_is() { [ "$(cat "$USB/$1/$2" 2>/dev/null)" = "$3" ]; }
ids_of() { echo "$(cat "$USB/$1/idVendor" 2>/dev/null):$(cat "$USB/$1/idProduct" 2>/dev/null)"; }
is_under_vhci() { readlink -f "$USB/$1" | grep -q /vhci_hcd; }

# usb_speed_value TEXT: the kernel's usb_device_speed value of a sysfs speed text.
usb_speed_value() {
    case $1 in
    1.5) echo 1 ;;
    12) echo 2 ;;
    480) echo 3 ;;
    53.3-480) echo 4 ;;
    5000) echo 5 ;;
    10000 | 20000) echo 6 ;;
    *) echo 0 ;;
    esac
}

# sysfs_record BUSID: what sysfs says of the device, in the form in which the
# importer prints a device-list record (IDs, bcdDevice and classes in
# hexadecimal, other numbers in decimal); fails when an attribute is missing.
# shellcheck disable=SC2154,SC2229 # attributes read into variables of their names
sysfs_record() {
    d=$USB/$1
    for a in busnum devnum speed idVendor idProduct bcdDevice bDeviceClass bDeviceSubClass \
        bDeviceProtocol bConfigurationValue bNumConfigurations bNumInterfaces; do
        [ -r "$d/$a" ] || return 1
        read -r "$a" <"$d/$a" || true
    done
    # A device without an active configuration (usbip-host holds it before
    # its first import) shows these two empty: configuration 0, no interfaces.
    : "${bConfigurationValue:=0}" "${bNumInterfaces:=0}"
    printf 'busid=%s path=%s busnum=%d devnum=%d speed=%d idVendor=%04x idProduct=%04x' \
        "$1" "$(readlink -f "$d")" "$busnum" "$devnum" "$(usb_speed_value "$speed")" \
        "$((0x$idVendor))" "$((0x$idProduct))"
    printf ' bcdDevice=%04x bDeviceClass=%02x bDeviceSubClass=%02x bDeviceProtocol=%02x' \
        "$((0x$bcdDevice))" "$((0x$bDeviceClass))" "$((0x$bDeviceSubClass))" "$((0x$bDeviceProtocol))"
    printf ' bConfigurationValue=%d bNumConfigurations=%d bNumInterfaces=%d' \
        "$bConfigurationValue" "$bNumConfigurations" "$bNumInterfaces"
    i=0
    while [ "$i" -lt "$bNumInterfaces" ]; do
        intf=$USB/$1:$bConfigurationValue.$i
        read -r c <"$intf/bInterfaceClass" && read -r s <"$intf/bInterfaceSubClass" &&
            read -r p <"$intf/bInterfaceProtocol" || return 1
        printf ' interface%d=%02x/%02x/%02x' "$i" "$((0x$c))" "$((0x$s))" "$((0x$p))"
        i=$((i + 1))
    done
    echo
}

# Devices only (no interfaces "B-P:C.I", no root hubs "usbN").
usb_devices() {
    for d in "$USB"/*; do
        name=${d##*/}
        case $name in *:* | usb*) continue ;; esac
        echo "$name"
    done
}

# The devices and their interfaces; root hubs left out.
list_usb() {
    for d in "$USB"/*; do
        name=${d##*/}
        case $name in
        usb* | *-0:*) ;;
        *:*) echo "  $name driver=$(driver_of "$name")" ;;
        *) echo "$name $(ids_of "$name") speed=$(cat "$d/speed") driver=$(driver_of "$name") $(readlink -f "$d")" ;;
        esac
    done
}

# find_device VID:PID [vhci|local]: the bus ID of the first such device.
find_device() {
    for name in $(usb_devices); do
        [ "$(ids_of "$name")" = "$1" ] || continue
        if is_under_vhci "$name"; then where=vhci; else where=local; fi
        [ "${2:-local}" = "$where" ] && echo "$name" && return 0
    done
    return 1
}
device_present() { find_device "$@" >/dev/null; }
device_absent() { ! find_device "$@" >/dev/null; }

# The xHCI controller and the drivers of the emulated devices; no udev here.
load_usb_drivers() {
    modprobe -a xhci_pci usbhid usb_storage sd_mod
    wait_for 30 "keyboard enumerated" device_present "$KBD_IDS"
    wait_for 30 "stick enumerated" device_present "$STICK_IDS"
}

# The service's own command line for the USB/IP modules.
load_usbip_modules() {
    sh -c "modprobe usbip-core && modprobe usbip-host && modprobe vhci-hcd"
}

# free_vhci_port hs|ss: a vhci_hcd.0 port of that kind with nothing attached.
free_vhci_port() {
    awk -v hub="$1" '$1 == hub && $3 == "004" { print $2 + 0; exit }' "$VHCI/status"
}

# is_listening PORT: a TCP socket listens on PORT (state 0A in /proc/net/tcp).
is_listening() {
    awk -v p="$(printf '%04X' "$1")" 'NR > 1 && $4 == "0A" && $2 ~ (":" p "$") { f = 1 } END { exit !f }' /proc/net/tcp
}

# usb_ids_name VID PID: the device text that the service builds from usb.ids.
usb_ids_name() {
    awk -v v="$1" -v p="$2" '
        /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]  / { invendor = ($1 == v); if (invendor) vendor = substr($0, 7); next }
        invendor && /^\t[0-9a-f][0-9a-f][0-9a-f][0-9a-f]  / && substr($0, 2, 4) == p { product = substr($0, 8) }
        /^[^\t#]/ { invendor = 0 }
        END {
            if (vendor == "") vendor = "unknown vendor"
            if (product == "") product = "unknown product"
            printf "%s : %s (%s:%s)\n", vendor, product, v, p
        }' /usr/share/misc/usb.ids
}

# stick_readable BUSID: the first block of the mass-storage device BUSID, read
# past the page cache, starts with the mark that the host wrote.
stick_readable() {
    for block in "$USB/$1:1.0"/host*/target*/*/block/*; do
        [ -e "/dev/${block##*/}" ] || continue
        head=$(dd if="/dev/${block##*/}" bs=512 count=1 iflag=direct 2>/dev/null |
            head -c "${#E2E_STICK_MARK}")
        [ "$head" = "$E2E_STICK_MARK" ] && return 0
    done
    return 1
}

# The lent device $2 (IDs $1) has appeared under vhci_hcd and is usable: its
# descriptors read, its interface probed, the stick's data readable; sets
# $imported to its bus ID there.
expect_imported() {
    wait_for 30 "$1 under vhci_hcd" device_present "$1" vhci
    imported=$(find_device "$1" vhci)
    expect "$imported descriptors readable" test -s "$USB/$imported/descriptors"
    wait_for 30 "$imported interface probed" test -L "$USB/$imported:1.0/driver"
    expect "$2 usbip_status 2 (used)" attr_is "$2" usbip_status 2
    if [ "$1" = "$STICK_IDS" ]; then
        wait_for 30 "the stick's data read through $imported" stick_readable "$imported"
    fi
}

# The platform under the real drivers: modules load with the service's own
# command, the emulated devices enumerate, and a device lent through sysfs
# alone reaches vhci_hcd over a loopback connection and comes back.
. "$(dirname "$E2E_SCRIPT")/lib.sh"

step "load drivers"
mark_kernel_log
load_usb_drivers
expect "usbip modules load with the service's command" load_usbip_modules
expect "usbip-host driver registered" test -d "$USBIP_HOST"
expect "vhci_hcd.0 present" test -e "$VHCI/attach"
list_usb

# lend VID:PID hs|ss: bind to usbip-host, attach over loopback, detach, give back.
lend() {
    ids=$1
    bus=$(find_device "$ids")
    driver=$(driver_of "$bus")
    step "lend $bus ($ids, driver $driver)"
    write_attr "$bus" "$USB/$bus/driver/unbind"
    write_attr "add $bus" "$USBIP_HOST/match_busid"
    write_attr "$bus" "$USBIP_HOST/bind"
    expect "$bus held by usbip-host" has_driver "$bus" usbip-host
    expect "$bus usbip_status 1 (available)" attr_is "$bus" usbip_status 1

    port=$(free_vhci_port "$2")
    expect "free $2 port on vhci_hcd.0" test -n "$port"
    expect "attach $bus over loopback" "$E2E_BIN/e2e_loopback_lend" "$bus" "$port"
    expect_imported "$ids" "$bus"

    write_attr "$port" "$VHCI/detach"
    wait_for 30 "$ids gone from vhci_hcd" device_absent "$ids" vhci
    wait_for 30 "$bus usbip_status back to 1" attr_is "$bus" usbip_status 1

    write_attr "$bus" "$USBIP_HOST/unbind"
    write_attr "del $bus" "$USBIP_HOST/match_busid"
    write_attr "$bus" "$USBIP_HOST/rebind"
    wait_for 30 "$bus back on $driver" has_driver "$bus" "$driver"
    wait_for 30 "$bus interface probed again" test -L "$USB/$bus:1.0/driver"
}

lend "$KBD_IDS" hs
lend "$STICK_IDS" ss
list_usb
expect_no_kernel_faults
step "platform passed"

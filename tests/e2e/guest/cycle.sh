# The whole lending cycle against the real drivers, with the real service
# binary: the test peer drives it through the segment, and a remote importer
# made of the engine's listening road and importing side imports on loopback.
. "$(dirname "$E2E_SCRIPT")/lib.sh"

PORT=3240
TMP=/tmp/e2e
mkdir -p "$TMP"
SERVICE_OUT=$E2E_OUT/service.out
IMPORTER_ERR=$E2E_OUT/importer.err

keep_files() {
    cp /var/log/Telvaron/*.log "$E2E_OUT/" 2>/dev/null || true
}
on_failure() {
    echo "--- service output (tail)"
    tail -n 60 "$SERVICE_OUT" 2>/dev/null || true
    echo "--- importer log (tail)"
    tail -n 30 "$IMPORTER_ERR" 2>/dev/null || true
    keep_files
}
FAIL_HOOK=on_failure

# Co-processes on FIFOs: the peer reads fd 3 and answers on fd 4, the importer
# reads fd 5 and answers on fd 6.
start_peer() {
    mkfifo "$TMP/peer.in" "$TMP/peer.out"
    "$E2E_PEER" <"$TMP/peer.in" >"$TMP/peer.out" &
    exec 3>"$TMP/peer.in" 4<"$TMP/peer.out"
    read -r REPLY <&4 || fail "test peer did not start"
    [ "$REPLY" = "ok ready" ] || fail "test peer: $REPLY"
}

# peer COMMAND...: one command to the peer; its reply line lands in REPLY.
peer() {
    echo "$*" >&3
    read -r REPLY <&4 || fail "test peer gone during '$*'"
    echo "peer: $* -> $REPLY"
}

start_importer() {
    rm -f "$TMP/imp.in" "$TMP/imp.out"
    mkfifo "$TMP/imp.in" "$TMP/imp.out"
    "$E2E_IMPORTER" "$PORT" <"$TMP/imp.in" >"$TMP/imp.out" 2>>"$IMPORTER_ERR" 3>&- 4>&- &
    IMPORTER_PID=$!
    exec 5>"$TMP/imp.in" 6<"$TMP/imp.out"
    wait_for 30 "importer listening on $PORT" is_listening "$PORT"
}

# read_lines FD COUNT FILE: COUNT more lines of a co-process's reply into FILE.
read_lines() {
    : >"$3"
    n=$2
    while [ "$n" -gt 0 ]; do
        read -r line <&"$1" || fail "reply cut short"
        printf '%s\n' "$line" >>"$3"
        n=$((n - 1))
    done
}

importer() {
    echo "$*" >&5
    read -r REPLY <&6 || fail "importer gone during '$*'"
    echo "importer: $* -> $REPLY"
}

stop_importer() {
    importer quit
    wait "$IMPORTER_PID" || fail "importer exit status $?"
    exec 5>&- 6<&-
}

# request CODE [busid=ID]: posts a request, waits for its answer (in ANSWER),
# and clears the peer's "response" and "busid" for the next one.
request() {
    peer post "$@"
    [ "$REPLY" = ok ] || fail "post $*: $REPLY"
    peer await-answer 30000
    ANSWER=${REPLY#* }
    case $REPLY in ok*) ;; *) fail "no answer to request $*: $REPLY" ;; esac
    peer destroy response
    case "$*" in *busid=*) peer destroy busid ;; esac
}

expect_answer() { # expect_answer WANTED CODE [busid=ID]
    wanted=$1
    shift
    request "$@"
    [ "$ANSWER" = "$wanted" ] || fail "request $* answered $ANSWER, wanted $wanted"
    echo "ok: request $* answered $wanted"
}

# device_list: DEVICE_LIST; the records land in $TMP/devices, one per line:
# busId TAB productName TAB vendorId TAB productId TAB class.
device_list() {
    expect_answer SUCCESS 0
    echo devices >&3
    read -r REPLY <&4
    case $REPLY in "ok "*) ;; *) fail "devices: $REPLY" ;; esac
    read_lines 4 "${REPLY#ok }" "$TMP/devices"
    echo "device list:"
    cat "$TMP/devices"
    peer destroy usb-flash-devices
}

listed() { grep -q "^$1	" "$TMP/devices"; }
not_listed() { ! listed "$1"; }
records() { wc -l <"${1:-$TMP/devices}"; }
# no_record BUSID_PATTERN: no listed bus ID matches the (grep) pattern.
no_record() { ! cut -f1 "$TMP/devices" | grep -q "$1"; }

# expect_record BUSID: the device's record carries its sysfs IDs, its name
# from usb.ids and the class given as $2.
expect_record() {
    vid=$(cat "$USB/$1/idVendor")
    pid=$(cat "$USB/$1/idProduct")
    want="$1	$(usb_ids_name "$vid" "$pid")	$((0x$vid))	$((0x$pid))	$2"
    grep -qxF "$want" "$TMP/devices" || fail "no record '$want'"
    echo "ok: record of $1: $want"
}

# wire_device_list: the importer asks the service for its device list over
# USB/IP and decodes the reply itself; its records land in $TMP/wire, one per
# line, as sysfs_record prints them.
wire_device_list() {
    importer devlist
    case $REPLY in "ok "*) ;; *) fail "device list over USB/IP: $REPLY" ;; esac
    read_lines 6 "${REPLY#ok }" "$TMP/wire"
    echo "device list over USB/IP:"
    cat "$TMP/wire"
}

# field_of NAME RECORD: the value of one NAME=VALUE field of a record line.
field_of() {
    for f in $2; do
        case $f in "$1="*) echo "${f#*=}" ;; esac
    done
}

# expect_exported_alone BUSID: the device list over USB/IP holds BUSID alone,
# as sysfs shows it.
expect_exported_alone() {
    wire_device_list
    expect "one device exported" test "$(records "$TMP/wire")" -eq 1
    expect_wire_record "$1"
}

# expect_wire_record BUSID: the record of BUSID in the device list over USB/IP
# says, field by field, what sysfs says of the device.
expect_wire_record() {
    got=$(grep "^busid=$1 " "$TMP/wire") || fail "no record of $1 in the device list over USB/IP"
    want=$(sysfs_record "$1") || fail "cannot read the sysfs attributes of $1"
    if [ "$got" != "$want" ]; then
        echo "record: $got"
        echo "sysfs:  $want"
        for f in $want; do
            case " $got " in *" $f "*) continue ;; esac
            echo "  ${f%%=*}: record '$(field_of "${f%%=*}" "$got")', sysfs '${f#*=}'"
        done
        fail "the record of $1 in the device list over USB/IP differs from sysfs"
    fi
    echo "ok: record of $1 over USB/IP matches sysfs"
}

# has_exited PID: the child has ended (a zombie until it is waited for).
has_exited() { ! grep -q '^State:[[:space:]]*[^Z]' "/proc/$1/status" 2>/dev/null; }
service_fds() { ls "/proc/$SERVICE_PID/fd" | wc -l; }
service_threads() { awk '/^Threads:/ { print $2 }' "/proc/$SERVICE_PID/status"; }
importer_accepts() { grep -c "connection from" "$IMPORTER_ERR" 2>/dev/null || true; }
accepted_more_than() { [ "$(importer_accepts)" -gt "$1" ]; }
usbip_host_holds_nothing() {
    ! ls "$USBIP_HOST" | grep -q '^[0-9]' && [ -z "$(tr -d ' \n' <"$USBIP_HOST/match_busid")" ]
}

step "1. the peer makes the segment; the service starts and loads the modules"
# The host's own log files and import records show through the overlay.
rm -rf /var/log/Telvaron /var/run/vhci_hcd
mark_kernel_log
load_usb_drivers
KBD=$(find_device "$KBD_IDS")
STICK=$(find_device "$STICK_IDS")
start_peer
"$E2E_SERVICE" 127.0.0.1 "$PORT" >"$SERVICE_OUT" 2>&1 3>&- 4>&- &
SERVICE_PID=$!

step "2. DEVICE_LIST lists the emulated devices, no hubs"
device_list
for m in usbip_core usbip_host vhci_hcd; do
    expect "module $m loaded by the service" test -d "/sys/module/$m"
done
expect_record "$KBD" 3
expect_record "$STICK" 8
expect "only the two emulated devices listed" test "$(records)" -eq 2
expect "no root hub listed" no_record '^usb'
expect "no interface listed" no_record ':'

# One lending cycle of the device BUS (steps 3 to 11).
lend_cycle() {
    bus=$1
    ids=$(ids_of "$bus")
    driver=$(driver_of "$bus")
    iface_driver=$(driver_of "$bus:1.0")
    step "3. the importer listens ($bus, $ids)"
    start_importer
    accepts=$(importer_accepts)

    step "4. DEVICE_ATTACH $bus"
    expect_answer SUCCESS 1 "busid=$bus"
    expect "$bus held by usbip-host" has_driver "$bus" usbip-host
    wait_for 30 "the service dialled the importer" accepted_more_than "$accepts"

    if [ -n "${LIST_OVER_USBIP:-}" ]; then
        step "5. the device list over USB/IP holds $bus as sysfs shows it"
        expect_exported_alone "$bus"
        # A served device list ends its connection; the service dials anew.
        accepts=$((accepts + 1))
        wait_for 30 "the service dialled again" accepted_more_than "$accepts"
    fi

    step "6. the importer imports $bus onto vhci_hcd"
    importer attach "$bus"
    case $REPLY in "ok "*) ;; *) fail "import of $bus: $REPLY" ;; esac
    vport=${REPLY#ok }
    expect_imported "$ids" "$bus"

    step "7. the peer receives DEVICE_ATTACHED $bus and answers"
    peer await-report 30000
    [ "$REPLY" = "ok 2 $bus" ] || fail "report: $REPLY"
    peer answer SUCCESS
    peer await-gone response 30000
    [ "$REPLY" = ok ] || fail "the report kept its response"
    peer destroy client-periphery-request

    step "8. DEVICE_LIST leaves out $imported"
    device_list
    expect "$imported not listed" not_listed "$imported"
    expect "$bus still listed" listed "$bus"

    if [ -n "${REFUSE_BIND_LOOP:-}" ]; then
        step "refusal: binding $imported (on vhci_hcd) is a bind loop"
        expect_answer FAILED 1 "busid=$imported"
        expect "$imported keeps its driver" has_driver "$imported" usb
        REFUSE_BIND_LOOP=
    fi

    step "9. detach $bus"
    importer detach "$vport"
    [ "$REPLY" = ok ] || fail "detach port $vport: $REPLY"
    wait_for 30 "$ids gone from vhci_hcd" device_absent "$ids" vhci
    # After the report the data thread dials again; that open connection is
    # what STOP_LISTENING closes, after it has served a device list if asked.
    wait_for 30 "the service dialled after the import" accepted_more_than "$((accepts + 1))"
    if [ -n "${LIST_OVER_USBIP:-}" ]; then
        step "10. the device list over USB/IP holds $bus again, now configured"
        wait_for 30 "$bus usbip_status back to 1" attr_is "$bus" usbip_status 1
        expect_exported_alone "$bus"
        wait_for 30 "the service dialled again" accepted_more_than "$((accepts + 2))"
    fi

    step "11. STOP_LISTENING, DEVICE_UNBIND $bus"
    expect_answer SUCCESS 9
    expect_answer SUCCESS 3 "busid=$bus"
    wait_for 30 "$bus back on $driver" has_driver "$bus" "$driver"
    wait_for 30 "$bus:1.0 probed by $iface_driver" has_driver "$bus:1.0" "$iface_driver"
    expect "usbip-host holds nothing" usbip_host_holds_nothing
    stop_importer
}

# The first cycle of each device also lists it over USB/IP.
REFUSE_BIND_LOOP=yes
LIST_OVER_USBIP=yes
lend_cycle "$STICK"
FDS=$(service_fds)
THREADS=$(service_threads)
lend_cycle "$KBD"
LIST_OVER_USBIP=
lend_cycle "$STICK"
lend_cycle "$STICK"
ls -l "/proc/$SERVICE_PID/fd" | sed -n 's/.* \([0-9]* -> .*\)/  fd \1/p'
expect "service descriptors: $FDS after the first cycle, $(service_fds) now" test "$(service_fds)" -eq "$FDS"
expect "service threads: $THREADS after the first cycle, $(service_threads) now" \
    test "$(service_threads)" -eq "$THREADS"

step "refusals"
expect_answer FAILED 1 busid=usb1
expect "usb1 keeps its driver" has_driver usb1 usb
expect_answer FAILED 1 busid=9-9
expect "usbip-host holds nothing" usbip_host_holds_nothing

step "12. STOP: the service exits with status 0"
peer post 10
wait_for 30 "service ended" has_exited "$SERVICE_PID"
status=0
wait "$SERVICE_PID" || status=$?
expect "service exit status 0 (got $status)" test "$status" -eq 0
echo quit >&3
wait
keep_files

LOG=$(ls /var/log/Telvaron/tv_derovored_*.log)
expect "one day's log file" test -f "$LOG"
log_has() { # log_has COUNT TEXT: at least COUNT lines hold TEXT
    [ "$(grep -cF "$2" "$LOG")" -ge "$1" ] || fail "log file: fewer than $1 lines with '$2'"
    echo "ok: log holds '$2' (x$1)"
}
log_has 1 "starting"
log_has 5 "processing 'DEVICE_LIST' request"
log_has 7 "processing 'DEVICE_ATTACH' request"
log_has 3 "bind device on busid $STICK: complete"
log_has 1 "bind device on busid $KBD: complete"
log_has 4 "received request: 0x8003"
log_has 4 "received request: 0x8005"
log_has 4 "sending request 'DEVICE_ATTACHED', busid: "
log_has 4 "processing 'STOP_LISTENING' request"
log_has 4 "processing 'DEVICE_UNBIND' request"
log_has 3 "unbind device on busid $STICK: complete"
log_has 1 "bind loop detected"
log_has 1 "skip unbinding of hub"
log_has 1 "device with the specified bus ID does not exist"
log_has 1 "received stop"
expect_no_kernel_faults
step "cycle passed"

#!/bin/sh
# The guest's scenario: four virtual controllers on one virtual air. vesk_bt scans with hci0;
# hci1 is one of the maker's devices that answers on its serial port, hci3 one that offers its
# serial port on channel 3 only, hci2 one whose serial port refuses the connection. Between the
# last two, hci0 goes down for a while and comes back. The maker's service is vm_service,
# found through dnsmasq's service records under SERVICE_DOMAIN.
# Prints "VM-DEVICE <role> <address>" for each device, "VM-CPU-DOWN <ticks> <seconds>" for the
# station's CPU time while hci0 was down, then sections "--- <name>": the answering device's
# listener (peer), the service's frames (service), dnsmasq's queries (dns), vesk_bt's output
# (station) and its log (log). Exit status 0 once every outcome is in, 1 when the guest could
# not be set up, 2 when the outcomes did not all come in time.
set -u
log=/tmp/vesk_bt-log
# The eight bytes that the answering device sends.
answer=ABCDEFGH
service_port=41000

now() { cut -d' ' -f1 /proc/uptime; }
say() { echo "VM: [$(now)] $*"; }
sections() {
    for part in peer:/tmp/peer.out service:/tmp/service.out dns:/tmp/dnsmasq.log \
        station:/tmp/station.out log:"$log"; do
        # A section's text need not end its last line.
        echo
        echo "--- ${part%%:*}"
        cat "${part#*:}" 2>/dev/null
    done
}
die() {
    say "$*"
    for f in /tmp/btvirt.out /tmp/bluetoothd.out; do
        [ -s "$f" ] && { echo "--- $f"; tail -20 "$f"; }
    done
    sections
    exit 1
}
# wait_for SECONDS COMMAND...: true once COMMAND succeeds.
wait_for() {
    n=$(($1 * 10))
    shift
    while [ "$n" -gt 0 ]; do
        "$@" 2>/dev/null && return 0
        sleep 0.1
        n=$((n - 1))
    done
    return 1
}
addr_of() { hciconfig "$1" | sed -n 's/.*BD Address: \([0-9A-F:]*\).*/\1/p'; }
logged() { grep -qF -- "$1" "$log"; }

# The maker's service, and the name server that points at it.
vm_service "$service_port" >/tmp/service.out 2>&1 &
wait_for 5 grep -q listening /tmp/service.out || die "the service does not listen"
echo "nameserver 127.0.0.1" >/etc/resolv.conf
dnsmasq --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts --user=root \
    --pid-file= --log-queries --log-facility=/tmp/dnsmasq.log \
    --srv-host="_qarv4._tcp.dev.$SERVICE_DOMAIN,service.$SERVICE_DOMAIN,$service_port" \
    --host-record="service.$SERVICE_DOMAIN,127.0.0.1" || die "dnsmasq does not start"

btvirt -l4 >/tmp/btvirt.out 2>&1 &
wait_for 10 test -e /sys/class/bluetooth/hci3 || die "btvirt made no four controllers"

dbus-daemon --config-file=/etc/dbus-system.conf --fork --nopidfile ||
    die "no system bus"
/usr/libexec/bluetooth/bluetoothd -n -C >/tmp/bluetoothd.out 2>&1 &
wait_for 10 test -S /run/sdp || die "bluetoothd serves no SDP"
say "bluetoothd up"

# The station takes the first adapter that is up: only hci0 is, until the station has it.
hciconfig hci0 up || die "hci0 does not come up"
for n in 1 2 3; do hciconfig hci$n down; done
vesk_bt -l "$log" -p 9000 >/tmp/station.out 2>&1 &
pid=$!
# The operator opens the scan page; it keeps the scan window open long enough for the run.
wait_for 10 wget -q -O /tmp/scan.html "http://admin:tulvex@127.0.0.1:9000/scan" ||
    die "the scan page does not load"
wait_for 30 logged "Scaning Start" || die "the scan window did not open"
say "station scanning"

# btvirt hands ACL data to the other controller under the sender's connection handle, and the
# two ends number their links apart once hci0 holds a second link: the devices come on the air
# one at a time, each once hci0 has no link left.
links_idle() { ! ls /sys/class/bluetooth | grep -q '^hci0:'; }
# prepare HCI SP-CHANNEL CLASS: a device of the maker's with a serial-port record, not yet
# visible; sets $a to its address.
prepare() {
    wait_for 30 links_idle || say "hci0 still holds a link"
    hciconfig "$1" up || die "$1 does not come up"
    a=$(addr_of "$1")
    hciconfig "$1" class "$3"
    # The maker's serial modules pair the old way; without Secure Simple Pairing a link at
    # the lowest security level asks for no authentication, which btvirt's pairing does not
    # complete reliably.
    hciconfig "$1" sspmode 0
    sdptool -i "$1" add --channel="$2" SP >/dev/null || die "no serial-port record on $1"
}
named_and_visible() {
    hciconfig "$1" name | grep -qF "'$2'" && hciconfig "$1" | grep -q ISCAN
}
# on_air HCI ROLE: named for its own address and answering inquiries.
on_air() {
    a=$(addr_of "$1")
    name=btdremol-$(echo "$a" | cut -d: -f5,6 | tr -d :)
    # bluetoothd renames an adapter and resets its scan mode as it comes up.
    for i in 1 2 3 4 5; do
        hciconfig "$1" name "$name"
        hciconfig "$1" piscan
        named_and_visible "$1" "$name" && break
        sleep 0.5
    done
    named_and_visible "$1" "$name" || die "$1 is not named and visible"
    echo "VM-DEVICE $2 $a"
}
report_of() { echo "Device report ID: 0008$(echo "$1" | tr -d : | tr A-F a-f)"; }
# The frame of a device report: its id begins 0008 and the address.
frame_for() { grep -q "^frame [0-9]* 1 7E0008$(echo "$1" | tr -d :)FD" /tmp/service.out; }

prepare hci1 1 0x5a020c
vm_rfcomm_peer "$a" 1 "$answer" >/tmp/peer.out 2>&1 &
wait_for 5 grep -q listening /tmp/peer.out || die "the serial port of hci1 does not listen"
on_air hci1 answers
wait_for 40 frame_for "$a" || say "no report from $a"

prepare hci3 3 0x240404
on_air hci3 channel3
wait_for 40 logged "Connect failed for $a [No service found]" || say "no outcome for $a"

# The adapter goes down in the middle of an inquiry (the station starts the next one right
# after its list pass) and comes back; the station must scan on, and not spin meanwhile.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hciconfig hci0 down
before=$(cpu_ticks)
sleep 14
echo "VM-CPU-DOWN $(($(cpu_ticks) - before)) 14"
hciconfig hci0 up || die "hci0 does not come back"
say "hci0 back"

# The refusing device reports once its last sighting lies 30 seconds back.
prepare hci2 1 0x000000
on_air hci2 refuses
wait_for 70 frame_for "$a"
status=$?
[ $status -eq 0 ] && say "every outcome is in" || say "not every outcome came in time"
sections
exit $((status * 2))

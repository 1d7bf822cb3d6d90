#!/usr/bin/env bash
# TCP/IP module discovery of the library (through qxdiscover) against the
# module simulator and a hand-made responder, between two network namespaces
# made here: the enumerator sends through every interface it has, and inside
# the host namespace that is only the veth towards the simulator. What the
# enumerator takes of the answers: only those from the subnet of the
# interface, each once, at most 16 modules from one host and 255 in all.
set -euo pipefail
source "$(dirname "$0")/lib/modsim.sh"
source "$(dirname "$0")/lib/netns.sh"

netns_require
QXDISCOVER="$QX_BUILD_DIR/tools/qxdiscover/qxdiscover"
[ -x "$QXDISCOVER" ] || fail "missing $QXDISCOVER"

cleanup() {
    modsim_cleanup
    netns_cleanup
}
trap cleanup EXIT
netns_setup "qd$$"

host() { ip netns exec "$NS_HOST" "$QXDISCOVER" "$@"; }

expect_line() { # output line
    grep -qxF -- "$2" <<<"$1" || fail "no line [$2] in:
$1"
}
expect_lines() { # output count
    local n
    n=$(grep -c '^module ' <<<"$1" || true)
    [ "$n" -eq "$2" ] || fail "$n modules reported, expected $2:
$1"
}

modsim_start sim ip netns exec "$NS_SIM" "$MODSIM" --listen 198.51.100.2 --discovery-if 198.51.100.2 \
    --module serial=40F5849A,model=17,address=2 \
    --module serial=00000F00,model=27,address=4
PORT_A=$(modsim_port sim 40F5849A)
PORT_R=$(modsim_port sim 00000F00)
LINE_A="module type=2 serial=40F5849A module=2 router=2 router_serial=40F5849A model=17 ip=198.51.100.2 port=$PORT_A"
LINE_R="module type=2 serial=00000F00 module=4 router=4 router_serial=00000F00 model=27 ip=198.51.100.2 port=$PORT_R"

# Through the named interface, through every interface (0), and with the
# loopback address, which also means every non-loopback interface.
for interface in 198.51.100.1 "" 127.0.0.1; do
    out=$(host enumerate tcpip $interface)
    expect_lines "$out" 2
    expect_line "$out" "$LINE_A"
    expect_line "$out" "$LINE_R"
    expect_line "$out" "count 2"
done

out=$(host enumerate tcpip 198.51.100.1 --stop-after 1)
expect_lines "$out" 1
expect_line "$out" "count 1"

# Found by serial number, then reached through a TCP/IP link made from the
# specification: its address asked and its serial number read.
out=$(host find tcpip 40F5849A 198.51.100.1) || fail "find 40F5849A: $out"
expect_line "$out" "$LINE_A"
expect_line "$out" "sync 2"
expect_line "$out" "serial 40F5849A"
out=$(host find tcpip first) || fail "find first: $out"
grep -qE '^serial (40F5849A|00000F00)$' <<<"$out" || fail "find first: $out"
if out=$(host find tcpip 12345678 198.51.100.1); then
    fail "a module that does not exist was found: $out"
fi
expect_line "$out" "none"

modsim_stop "$MODSIM_PID"

# Hand-made answers. The host's interface is narrowed to 198.51.100.0/25 (with
# a route to the upper half, so that the upper half's datagrams are delivered
# to it): 198.51.100.130 answers from outside the subnet of the interface the
# request went out of. --debug shows the enumerator's notes on what it ignored.
ip -n "$NS_HOST" addr del 198.51.100.1/24 dev "$NS_HOST_DEV"
ip -n "$NS_HOST" addr add 198.51.100.1/25 dev "$NS_HOST_DEV"
ip -n "$NS_HOST" route add 198.51.100.128/25 dev "$NS_HOST_DEV"
for n in 20 21 130 $(seq 31 50); do
    ip -n "$NS_SIM" addr add "198.51.100.$n/24" dev "$NS_SIM_DEV"
done

# respond PLAN: waits for one request (joined on 198.51.100.20) and answers it
# as the plan says: "filters" or "cap".
respond() {
    rm -f "$MODSIM_DIR/responder.out"  # the last one's "ready" must not count
    ip netns exec "$NS_SIM" "$PYTHON" - "$1" >"$MODSIM_DIR/responder.out" 2>&1 <<'PY' &
import socket, sys, time
plan = sys.argv[1]
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
rx.bind(("232.2.2.2", 9888))
rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
              socket.inet_aton("232.2.2.2") + socket.inet_aton("198.51.100.20"))
print("ready", flush=True)
rx.settimeout(20)
data, (host, _) = rx.recvfrom(64)
senders = {}
def send(source, payload):
    if source not in senders:
        senders[source] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        senders[source].bind(("198.51.100.%d" % source, 0))
    senders[source].sendto(payload, (host, 9889))
def answer(serial, port):  # module address 2, model 17
    return (bytes([0, 2]) + port.to_bytes(2, "little") + serial.to_bytes(4, "little") +
            bytes(4) + bytes([17, 0, 0, 0]))
if len(data) == 16 and data[0] == 1 and not any(data[1:]):
    if plan == "filters":
        # The documented example, the same again, and one too short for a
        # model; one from outside the subnet; 20 modules from one host.
        send(20, bytes.fromhex("0005E8030100000000000000" "2A000000"))
        send(20, bytes.fromhex("0005E8030100000000000000" "2A000000"))
        send(20, bytes.fromhex("00070100" "0D000000"))
        send(130, answer(0xABCD, 3000))
        for i in range(20):
            send(21, answer(0x2100 + i, 4000 + i))
    else:
        # 16 modules from each of 20 hosts: 320 distinct answers.
        for source in range(31, 51):
            for i in range(16):
                send(source, answer(source << 8 | i, 5000 + i))
            time.sleep(0.01)
print("answered", data.hex(), flush=True)
PY
    RESPONDER=$!
    MODSIM_PIDS+=("$RESPONDER")
    wait_for_line "$MODSIM_DIR/responder.out" '^ready$' || fail "responder did not start"
}
responded() {
    wait "$RESPONDER" || fail "responder failed: $(cat "$MODSIM_DIR/responder.out")"
    grep -q "^answered 01000000000000000000000000000000$" "$MODSIM_DIR/responder.out" ||
        fail "the request was not the 16-byte datagram 01 00 ... 00"
}

# Answers decoded exactly; a repeated answer reported once; the answer from
# outside the subnet ignored (it arrived: the enumerator says so); of the 20
# modules of one host the first 16.
respond filters
out=$(host enumerate tcpip 198.51.100.1 --debug)
responded
expect_line "$out" "module type=2 serial=00000001 module=5 router=5 router_serial=00000001 model=42 ip=198.51.100.20 port=1000"
expect_line "$out" "module type=2 serial=0000000D module=7 router=7 router_serial=0000000D model=255 ip=198.51.100.20 port=1"
for i in $(seq 0 15); do
    expect_line "$out" "$(printf 'module type=2 serial=%08X module=2 router=2 router_serial=%08X model=17 ip=198.51.100.21 port=%d' $((0x2100 + i)) $((0x2100 + i)) $((4000 + i)))"
done
expect_lines "$out" 18
expect_line "$out" "count 18"
expect_line "$out" "discovery: ignored an answer for 0000ABCD from 198.51.100.130, not on the subnet of the interface it came in on"
[ "$(grep -c 'from 198.51.100.21, which already answered for 16 modules$' <<<"$out")" -eq 4 ] ||
    fail "not 4 answers of 198.51.100.21 ignored:
$out"
expect_line "$out" "discovery: 18 TCP/IP answers taken, 5 ignored"

# 320 distinct answers: the search ends at the 255th, which the 8-bit count
# still reports.
respond cap
out=$(host enumerate tcpip 198.51.100.1 --debug)
responded
expect_lines "$out" 255
expect_line "$out" "count 255"
expect_line "$out" "discovery: 255 answers, the most one search takes"

hits=$(netns_guard_hits)
[ "$hits" -eq 0 ] || echo "note: the egress guard dropped $hits packets during this rig (from any process)" >&2
echo "TCP/IP discovery in namespaces: ok"

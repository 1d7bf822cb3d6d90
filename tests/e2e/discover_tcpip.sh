#!/usr/bin/env bash
# Updater -D -t TCP against simulated TCP/IP modules, between two network
# namespaces made here: every module is listed with what it says about
# itself, names only from firmware 2.10.4 on, and a module that another
# connection holds keeps the row of what discovery found. A flood of forged
# answers does not hold -D up, and a module that two hosts answer for is
# listed once with a note, and not updated.
source "$(dirname "$0")/lib/discover_common.bash"
netns_setup "dt$$"

modsim_start sim ip netns exec "$NS_SIM" "$MODSIM" --listen 198.51.100.2 --discovery-if 198.51.100.2 \
    --module serial=40F5849A,model=17,address=2,version=2.10.4,build=4711,name=Bench \
    --module serial=00A1B2C3,model=13,address=6,version=2.10.3,build=77,name=Hidden \
    --module serial=00000C0C,model=18,address=8,version=2.15.0,build=9,name=Held --fault busy
IP="[198.51.100.2]"

# Nothing holds a module yet: three full rows.
updater -D -t TCP
expect_rc 0
expect_err_empty
expect_out_line "Searching for Quillarex devices"
expect_out_line "Discovered Devices: (TCPIP)"
expect_out_line "$HEADER_IP"
expect_out_line "$(row_tcpip 0x40F5849A 2 2 ThermoLog6 2 10 4 4711 "$IP" Bench)"
expect_out_line "$(row_tcpip 0x00A1B2C3 6 6 IOBoard16 2 10 3 77 "$IP" "")"
expect_out_line "$(row_tcpip 0x00000C0C 8 8 PowerMeter 2 15 0 9 "$IP" Held)"
expect_rows 3

# --json: the same facts as one JSON document, alone on standard output.
cp "$OUT" "$MODSIM_DIR/table"
updater -D -t TCP --json
expect_rc 0
"$PYTHON" "$QX_SOURCE_DIR/tests/e2e/lib/json_tables.py" devices "$MODSIM_DIR/table" "$OUT" ||
    check_failed "the document differs from the table"
[ "$("$PYTHON" -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d["devices"]), d["transport"], d["devices"][0]["model"], d["devices"][0]["address"])' "$OUT")" = "3 TCPIP 17 198.51.100.2" ] ||
    check_failed "document: $(cat "$OUT")"

# Another connection holds the busy module: it cannot be opened, and its row
# says so instead of showing a version it never reported.
ip netns exec "$NS_HOST" "$PYTHON" -c '
import socket, sys, time
s = socket.create_connection(("198.51.100.2", int(sys.argv[1])), timeout=5)
print("held", flush=True)
time.sleep(120)
' "$(modsim_port sim 00000C0C)" >"$MODSIM_DIR/holder.out" 2>&1 &
HOLDER=$!
MODSIM_PIDS+=("$HOLDER")
wait_for_line "$MODSIM_DIR/holder.out" '^held$' || fail "could not hold the busy module"

updater -D -t TCP
expect_rc 0
expect_err_empty
expect_out_line "$(row_tcpip 0x40F5849A 2 2 ThermoLog6 2 10 4 4711 "$IP" Bench)"
expect_out_line "$(row_tcpip 0x00A1B2C3 6 6 IOBoard16 2 10 3 77 "$IP" "")"
grep -qE '^    00000C0C  \[Error \([0-9]+\): Device in use\. Close all other Vexmoran associated applications\.\]$' "$OUT" ||
    fail "no Device in use row for the held module: $(cat "$OUT")"
expect_rows 3
kill "$HOLDER"
wait "$HOLDER" 2>/dev/null

# timed COMMAND...: runs it; MS is how long it took, in milliseconds.
timed() {
    local start
    start=$(date +%s%N)
    "$@"
    MS=$((($(date +%s%N) - start) / 1000000))
}

# A stream of 1,000 forged answers a second, from a host of the subnet, with
# random serial numbers: the search still ends on time, and of that host's
# answers only the first 16 are questioned. -D takes no more than one second
# longer than without them.
timed updater -D -t TCP
normal=$MS
expect_rc 0
expect_rows 3
ip -n "$NS_SIM" addr add 198.51.100.4/24 dev "$NS_SIM_DEV"
ip netns exec "$NS_SIM" "$PYTHON" "$MODSIM_LIB/discovery_flood.py" 198.51.100.4 198.51.100.1 1000 90 \
    >"$MODSIM_DIR/flood.out" 2>&1 &
FLOOD=$!
MODSIM_PIDS+=("$FLOOD")
wait_for_line "$MODSIM_DIR/flood.out" '^flooding$' || fail "the flood did not start"
timed updater -D -t TCP
flooded=$MS
kill "$FLOOD"
wait "$FLOOD" 2>/dev/null
expect_rc 0
expect_out_line "$(row_tcpip 0x40F5849A 2 2 ThermoLog6 2 10 4 4711 "$IP" Bench)"
expect_rows 19
[ "$(grep -c '^    [0-9A-F]\{8\}  \[Error ' "$OUT")" -eq 16 ] || check_failed "not 16 forged modules listed"
echo "-D took $normal ms, and $flooded ms under the flood"
[ "$flooded" -le $((normal + 1000)) ] || check_failed "-D took $flooded ms under the flood, $normal ms without"

# A second host answers for 40F5849A. -D lists the module once, at the
# address that answered first, and notes the other; -U refuses to update it.
ip -n "$NS_SIM" addr add 198.51.100.3/24 dev "$NS_SIM_DEV"
modsim_start twin ip netns exec "$NS_SIM" "$MODSIM" --listen 198.51.100.3 --discovery-if 198.51.100.3 \
    --module serial=40F5849A,model=17,address=2,version=2.10.4,build=4711,name=Twin
updater -D -t TCP
expect_rc 0
expect_rows 3
[ "$(grep -c '^    40F5849A  ' "$OUT")" -eq 1 ] || check_failed "40F5849A not listed once"
listed=$(sed -n 's/^    40F5849A  .*\[\(198\.51\.100\.[23]\)\] .*/\1/p' "$OUT")
case "$listed" in
    198.51.100.2) other=198.51.100.3 ;;
    198.51.100.3) other=198.51.100.2 ;;
    *) other=none ;;
esac
expect_err_text "Note: $other also answers for module [40F5849A], listed at $listed; it cannot be updated over TCP/IP while more than one host answers for it\n"
updater -D -t TCP --json
expect_rc 0
# (Which host answers first may change from one search to the next.)
[ "$("$PYTHON" -c 'import json,sys; d=[m for m in json.load(open(sys.argv[1]))["devices"] if m["serial"] == "40F5849A"]; print(len(d), sorted([d[0]["address"]] + d[0]["other_addresses"]))' "$OUT")" = \
    "1 ['198.51.100.2', '198.51.100.3']" ] || check_failed "document: $(cat "$OUT")"

"$QX_BUILD_DIR/tools/birdtool/birdtool" create -o "$MODSIM_DIR/fw.bird" \
    --info build=4800,version=2.16.1,serial=00000000,model=ThermoLog6 \
    --loader addr=0x0,size=2K --firmware addr=0x8000,size=4K,fill=random,seed=1 >/dev/null ||
    fail "birdtool could not make a file"
updater -U -d 40F5849A -f "$MODSIM_DIR/fw.bird"
expect_rc 1
grep -qxE 'More than one host answers for module \[40F5849A\] \((198\.51\.100\.2 and 198\.51\.100\.3|198\.51\.100\.3 and 198\.51\.100\.2)\); refusing to update it' "$ERR" ||
    check_failed "no refusal naming both hosts: $(cat "$ERR")"
[ "$(wc -l <"$ERR")" -eq 1 ] || check_failed "more than the refusal on stderr: $(cat "$ERR")"
! grep -q 'Transferring' "$OUT" || check_failed "a transfer started"

finish

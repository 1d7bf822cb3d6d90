#!/usr/bin/env bash
# Sharing a simulated module with qxshare and reaching it from other
# programs, inside two network namespaces made here and joined by a veth pair
# (198.51.100.0/24), so that no multicast or beacon meets the machine's own
# interfaces:
#   - on the simulator's host: a module shared to this host only is found by
#     loopback discovery and read by a client while qxshare keeps using it;
#     so is a module on a serial port;
#   - across the veth: a module shared on 198.51.100.2 is found by beacon from
#     the other namespace and read there;
#   - killing a sharing process ends its client's waits with time-outs;
#   - an interrupt reaches qxshare once and it stops cleanly.
set -euo pipefail
source "$(dirname "$0")/lib/modsim.sh"
source "$(dirname "$0")/lib/netns.sh"

QXSHARE="$QX_BUILD_DIR/tools/qxshare/qxshare"
QXINFO="$QX_BUILD_DIR/tools/qxinfo/qxinfo"

netns_require
SHARES=()
cleanup() {
    local pid
    for pid in "${SHARES[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    modsim_cleanup
    netns_cleanup
}
trap cleanup EXIT
netns_setup "sh$$"

modsim_start sim ip netns exec "$NS_SIM" "$MODSIM" --listen 198.51.100.2 --discovery-if 198.51.100.2 \
    --module serial=40F5849A,model=17,address=2,name=Local \
    --module serial=0000BEEF,model=13,address=4,name=Remote \
    --module serial=0000002A,model=5,address=8,name=Serial,transport=pty

# Starts qxshare in namespace $1 with the rest as its arguments; SHARE_PID and
# $MODSIM_DIR/share-$SHARE_PID.out.
share_start() {
    local ns="$1"
    shift
    local out="$MODSIM_DIR/share.$RANDOM.out"
    ip netns exec "$ns" "$QXSHARE" "$@" >"$out" 2>&1 &
    SHARE_PID=$!
    SHARES+=("$SHARE_PID")
    SHARE_OUT="$out"
    wait_for_line "$out" '^ready$' || { cat "$out" >&2; fail "qxshare $* did not start"; }
}

# --- This host only, loopback discovery ---
share_start "$NS_SIM" tcpip 40F5849A 198.51.100.2
local_pid=$SHARE_PID local_out=$SHARE_OUT
grep -qx 'type NIMBUS_TCPIP' "$local_out" || fail "published type: $(cat "$local_out")"
grep -qx 'serial 40F5849A' "$local_out" || fail "published serial"
grep -qx 'interface 127.0.0.1' "$local_out" || fail "a local share publishes 127.0.0.1"
grep -Eqx 'port [0-9]+' "$local_out" || fail "published port"
local_port=$(awk '$1 == "port" {print $2}' "$local_out")
# Served on 127.0.0.1 only: nothing listens on the veth address.
if ip netns exec "$NS_SIM" bash -c "exec 3<>/dev/tcp/198.51.100.2/$local_port" 2>/dev/null; then
    fail "a local share accepts connections on the network interface"
fi

info=$(ip netns exec "$NS_SIM" "$QXINFO" -t NIMBUS 40F5849A) || fail "client on the same host: $info"
echo "$info" | grep -qx 'serial 40F5849A' || fail "client read: $info"
echo "$info" | grep -qx 'model 17' || fail "client read: $info"
echo "$info" | grep -qx 'name Local' || fail "client read: $info"
# Not visible from the other namespace.
if ip netns exec "$NS_HOST" "$QXINFO" -t NIMBUS 40F5849A 198.51.100.1 >/dev/null 2>&1; then
    fail "a local share was found from another host"
fi

# --- A module on a serial port ---
pty=$(modsim_path sim 0000002A)
share_start "$NS_SIM" --serial-port "$pty" --baud 115200
grep -qx 'type NIMBUS_SERIAL' "$SHARE_OUT" || fail "published type: $(cat "$SHARE_OUT")"
grep -qx 'serial 0000002A' "$SHARE_OUT" || fail "serial module's serial number: $(cat "$SHARE_OUT")"
info=$(ip netns exec "$NS_SIM" "$QXINFO" -t NIMBUS 0000002A) || fail "client of the serial module: $info"
echo "$info" | grep -qx 'name Serial' || fail "client read of the serial module: $info"

# --- On the network, beacon discovery across the veth ---
share_start "$NS_SIM" tcpip 0000BEEF 198.51.100.2 --interface 198.51.100.2
remote_pid=$SHARE_PID
grep -qx 'interface 198.51.100.2' "$SHARE_OUT" || fail "published interface: $(cat "$SHARE_OUT")"
info=$(ip netns exec "$NS_HOST" "$QXINFO" -t NIMBUS 0000BEEF 198.51.100.1) || fail "client by beacon: $info"
echo "$info" | grep -qx 'serial 0000BEEF' || fail "client read by beacon: $info"
echo "$info" | grep -qx 'name Remote' || fail "client read by beacon: $info"

# --- A sharing process killed under its client ---
watch_out="$MODSIM_DIR/watch.out"
ip netns exec "$NS_HOST" timeout 30 "$QXINFO" -t NIMBUS 0000BEEF 198.51.100.1 --poll 5 >"$watch_out" 2>&1 &
watch_pid=$!
wait_for_line "$watch_out" '^read 0000BEEF$' || { cat "$watch_out" >&2; fail "watching client"; }
kill -KILL "$remote_pid"
wait "$remote_pid" 2>/dev/null || true
wait "$watch_pid" || fail "the client did not end by itself after the server was killed: $(cat "$watch_out")"
grep -q '^read failed: aErrTimeout' "$watch_out" || fail "client waits after the kill: $(cat "$watch_out")"

# --- An interrupt reaches qxshare once ---
kill -INT "$local_pid"
for _ in $(seq 1 100); do kill -0 "$local_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$local_pid" 2>/dev/null && fail "qxshare did not stop within 10 s of SIGINT"
status=0
wait "$local_pid" || status=$?
[ "$status" -eq 0 ] || fail "qxshare ended with $status: $(cat "$local_out")"
grep -Eq '^reads [0-9]+ failures 0 signals 1$' "$local_out" || fail "qxshare's own use: $(cat "$local_out")"
[ "$(netns_guard_hits)" -eq 0 ] || fail "the guard dropped packets that tried to leave"
echo "share module: ok"

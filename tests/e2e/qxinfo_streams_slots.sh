#!/usr/bin/env bash
# qxinfo as a user runs it against simulated modules: watching streamed
# values (with a count, and until interrupted), copying store slots and
# factory data to and from files, and the sentences it answers mistakes
# with. Over a serial port (a pseudo-terminal) here, and over TCP/IP found
# by discovery between the two network namespaces of lib/netns.sh (skipped
# where namespaces cannot be made).
set -euo pipefail
source "$(dirname "$0")/lib/modsim.sh"
source "$(dirname "$0")/lib/netns.sh"

QXINFO="$QX_BUILD_DIR/tools/qxinfo/qxinfo"
[ -x "$QXINFO" ] || fail "missing $QXINFO"
WORK="$MODSIM_DIR/work"
mkdir -p "$WORK"

cleanup() {
    modsim_cleanup
    netns_cleanup 2>/dev/null || true
}
trap cleanup EXIT

# The checks, for a qxinfo reaching one module as "$@" (the connection).
exercise() {
    local out
    # --watch with a count: that many samples, each with its time.
    out=$("$QXINFO" "$@" --watch 3:22:0 --count 3 2>"$WORK/watch.err") || fail "watch: $out"
    [ "$(echo "$out" | wc -l)" -eq 3 ] || fail "watch printed:
$out"
    echo "$out" | grep -Eqv '^[0-9]+\.[0-9]{6} 3:22:0 [0-9]+$' && fail "watch lines: $out"
    grep -q '^qxinfo: 3 samples, 0 dropped\.$' "$WORK/watch.err" || fail "$(cat "$WORK/watch.err")"

    # --watch of every option until interrupted.
    : >"$WORK/all.out"
    "$QXINFO" "$@" --watch '3:*:0' >"$WORK/all.out" 2>"$WORK/all.err" &
    local pid=$!
    for _ in $(seq 1 100); do
        [ "$(wc -l <"$WORK/all.out")" -ge 8 ] && break
        sleep 0.05
    done
    kill -INT "$pid"
    wait "$pid" || fail "watch ended with status $? after an interrupt: $(cat "$WORK/all.err")"
    for option in 12 21 22 27; do
        grep -q " 3:$option:0 " "$WORK/all.out" || fail "no samples of option $option"
    done

    # Slots: byte-exact both ways, an empty one, one too large.
    head -c 60 /dev/urandom >"$WORK/slot.in"
    "$QXINFO" "$@" --slot-put 1:2 "$WORK/slot.in" >/dev/null || fail "slot-put"
    "$QXINFO" "$@" --slot-get 1:2 "$WORK/slot.out" >/dev/null || fail "slot-get"
    cmp -s "$WORK/slot.in" "$WORK/slot.out" || fail "slot contents differ"
    : >"$WORK/empty"
    "$QXINFO" "$@" --slot-put 1:3 "$WORK/empty" >/dev/null || fail "empty slot-put"
    "$QXINFO" "$@" --slot-get 1:3 - >"$WORK/empty.out" || fail "empty slot-get"
    [ ! -s "$WORK/empty.out" ] || fail "an empty slot read back as bytes"
    head -c 61 /dev/urandom >"$WORK/big"
    if out=$("$QXINFO" "$@" --slot-put 1:2 "$WORK/big" 2>&1); then fail "61 bytes into 60: $out"; fi
    [ "$out" = "qxinfo: $WORK/big holds 61 bytes, but slot 1:2 holds at most 60." ] || fail "$out"

    # Factory data: what the module has, then a round trip of 30 bytes.
    "$QXINFO" "$@" --factory-get 3 - >"$WORK/f3" || fail "factory-get"
    [ "$(od -An -tx1 "$WORK/f3" | tr -d ' \n')" = "0102030405" ] || fail "factory data 3"
    head -c 30 /dev/urandom >"$WORK/f.in"
    "$QXINFO" "$@" --factory-put 7 "$WORK/f.in" >/dev/null || fail "factory-put"
    "$QXINFO" "$@" --factory-get 7 "$WORK/f.out" >/dev/null || fail "factory-get 7"
    cmp -s "$WORK/f.in" "$WORK/f.out" || fail "factory data differs"
    if out=$("$QXINFO" "$@" --factory-get 9 - 2>&1); then fail "kind 9 read: $out"; fi
    [ "$out" = "qxinfo: Could not read factory data of kind 9: Not found (aErrNotFound)." ] || fail "$out"
}

MODULE=stream-period=20,slot-capacity=60,factory=3:0102030405

# ---- Over a serial port
modsim_start pty "$MODSIM" --module "serial=0000002A,address=8,transport=pty,$MODULE"
PTY=$(modsim_path pty 0000002A)
exercise --serial-port "$PTY" --baud 115200
echo "qxinfo over a serial port: ok"

# ---- Mistakes
expect_usage() { # expected-sentence args...
    local want="$1" out
    shift
    if out=$("$QXINFO" "$@" 2>&1); then fail "accepted: $*"; fi
    [ "$out" = "qxinfo: $want Try qxinfo --help." ] || fail "got: $out"
}
expect_usage "--serial-port needs --baud N." --serial-port "$PTY"
expect_usage "3:x:0 is not CMD:OPT:IDX (three numbers up to 255)." --serial-port "$PTY" --baud 115200 --watch 3:x:0
expect_usage "Give one action only." --serial-port "$PTY" --baud 115200 --watch 3:22:0 --slot-get 0:0 -
expect_usage "16 is not a kind of factory data (0 to 15)." --serial-port "$PTY" --baud 115200 --factory-get 16 -
"$QXINFO" --help | grep -q -- '--slot-put STORE:SLOT FILE' || fail "--help"
if out=$("$QXINFO" --serial-port /dev/nonexistent --baud 115200 2>&1); then fail "no port: $out"; fi
echo "$out" | grep -q '^qxinfo: Could not reach a module on /dev/nonexistent at 115200 baud: ' || fail "$out"
echo "qxinfo mistakes: ok"

# ---- Over TCP/IP, found by discovery in namespaces
netns_require
netns_setup "qs$$"
modsim_start tcp ip netns exec "$NS_SIM" "$MODSIM" --listen 198.51.100.2 --discovery-if 198.51.100.2 \
    --module "serial=40F5849A,address=2,$MODULE"
QXINFO_REAL="$QXINFO"
QXINFO="$WORK/qxinfo-in-ns"
printf '#!/bin/sh\nexec ip netns exec %s %s "$@"\n' "$NS_HOST" "$QXINFO_REAL" >"$QXINFO"
chmod +x "$QXINFO"
exercise tcpip 40F5849A 198.51.100.1
echo "qxinfo over TCP/IP: ok"

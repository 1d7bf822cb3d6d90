#!/usr/bin/env bash
# Where a whole `Updater -U` of a 256 KiB image over TCP/IP spends its time:
# the simulated module runs in a network namespace made here, the Updater in
# the other one with a local BIRD file (-f), and the Updater's quiet phase
# trace (QX_PHASE_TRACE) gives the time of each phase: start-up, USB search,
# finding and connecting, loader, firmware, reboot wait, finding it again.
# The host's own time is the whole run less the module's reboot time (with
# -d the module is found by its serial number: the search listens half a
# second past its answer, for a second host answering for it, instead of
# the whole discovery window). An Updater without the trace gets the whole
# time only. Prints
# figures; never fails on a time. Needs root (namespaces).
#
#   QX_BUILD_DIR=build bench/update_phases_bench.sh [runs] [reboot ms]
set -euo pipefail
: "${QX_BUILD_DIR:?set QX_BUILD_DIR to the build directory}"
QX_SOURCE_DIR="${QX_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}"
source "$QX_SOURCE_DIR/tests/e2e/lib/update_rig.sh"

runs="${1:-3}"
reboot_ms="${2:-1500}"

rig_begin "up$$"
rig_bird "$RIG/fw.bird" \
    --info build=4800,version=2.16.1,serial=00000000,model=ThermoLog6 \
    --loader addr=0x0,size=2K \
    --firmware addr=0x8000,flags=1,size=256K,fill=random,seed=11 \
    --serial-offsets serial=0x8200 \
    --image-header version=2.16.1,build=4800
rig_sim sim --module "serial=40F5849A,model=17,address=2,version=2.14.7,build=4711,reboot-ms=$reboot_ms"

export QX_PHASE_TRACE="$RIG/trace"
# What starting a program in the namespace costs by itself (timeout, ip
# netns exec): part of each run's launch, not the Updater's.
wrapper_us=$( { for i in 1 2 3; do
    start=$(date +%s%N); timeout 10 ip netns exec "$NS_HOST" true; end=$(date +%s%N)
    echo $(( (end - start) / 1000 ))
done; } | sort -n | sed -n 2p)
printf 'Updater -U of a 256 KiB image over TCP/IP, module reboot %d ms, %d runs\n' \
    "$reboot_ms" "$runs"
for ((run = 1; run <= runs; run++)); do
    rm -f "$QX_PHASE_TRACE"
    start=$(date +%s%N)
    upd -U -d 40F5849A -f fw.bird
    end=$(date +%s%N)
    [ "$RC" -eq 0 ] || { show_output; fail "update $run failed ($RC)"; }
    "$PYTHON" - "$QX_PHASE_TRACE" "$(( (end - start) / 1000 ))" "$reboot_ms" "$wrapper_us" <<'PY'
import os, sys
whole = int(sys.argv[2]) / 1000.0
reboot = float(sys.argv[3])
wrapper = int(sys.argv[4]) / 1000.0
own = ("whole %.3f s; less the module's reboot (%.1f s) and the namespace wrapper (%.0f ms):"
       " host's own %.3f s" % (whole / 1000, reboot / 1000, wrapper,
                               (whole - reboot - wrapper) / 1000))
if not os.path.exists(sys.argv[1]):
    print("  " + own + " (no phase trace)")
    sys.exit(0)
marks = [line.split() for line in open(sys.argv[1])]
at = {name: float(ms) for name, ms in marks}
def span(a, b):
    return at[b] - at[a] if a in at and b in at else 0.0
phases = [
    ("start-up (store, lock, file)", at["file-loaded"]),
    ("USB search", span("file-loaded", "usb-searched")),
    ("finding and connecting", span("usb-searched", "connected")),
    ("checking the file", span("connected", "validated")),
    ("loader", span("validated", "loader-sent")),
    ("finding it after the loader", span("loader-sent", "found-after-loader")),
    ("firmware", span("found-after-loader" if "found-after-loader" in at else "loader-sent",
                      "firmware-sent")),
    ("reboot wait", span("firmware-sent", "reboot-seen")),
    ("finding it again", span("reboot-seen", "found-again")),
    ("record", span("found-again", "recorded")),
    ("disconnect", span("recorded", "command-done")),
    ("process launch and exit", whole - at["command-done"]),
]
print("  " + ", ".join("%s %.0f" % (name, ms) for name, ms in phases) + " (ms)")
print("  " + own)
PY
    for i in $(seq 1 40); do
        rig_state sim
        [ "$(state_of sim 40F5849A 'not m["in_loader"]')" = True ] && break
        sleep 0.25
    done
done
finish

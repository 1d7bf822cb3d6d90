#!/usr/bin/env bash
# Time of `Updater -D -t TCP` against 1, 8, 32 and 128 simulated TCP/IP
# modules in network namespaces made here, and the extra time one module
# that another connection holds adds. Prints figures; never fails on a time.
# Needs root (namespaces).
#
#   QX_BUILD_DIR=build bench/discover_scaling_bench.sh [counts...]
set -uo pipefail
: "${QX_BUILD_DIR:?set QX_BUILD_DIR to the build directory}"
QX_SOURCE_DIR="${QX_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}"
export QX_BUILD_DIR QX_SOURCE_DIR
source "$QX_SOURCE_DIR/tests/e2e/lib/discover_common.bash"
netns_setup "db$$"

counts=("$@")
[ "${#counts[@]}" -gt 0 ] || counts=(1 8 32 128)

seconds() { date +%s.%N; }

# Runs -D once and prints its wall time and the number of rows.
time_discovery() {
    local start end
    start=$(seconds)
    updater -D -t TCP
    end=$(seconds)
    printf '%.3f s, %d rows' "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$(grep -c '^    [0-9A-F]\{8\} ' "$OUT")"
}

# Discovery takes at most 16 modules from one host: the modules are spread
# over simulators of 16 each, on addresses from 198.51.100.10 on; the busy
# one has a simulator of its own on 198.51.100.2.
for n in $(seq 10 30); do
    ip -n "$NS_SIM" addr add "198.51.100.$n/24" dev "$NS_SIM_DEV"
done

for count in "${counts[@]}"; do
    sims=()
    for ((first = 1, host = 10; first <= count; first += 16, host++)); do
        args=()
        for ((i = first; i <= count && i < first + 16; i++)); do
            args+=(--module "serial=$(printf '%08X' $((0x100000 + i))),model=17,address=2,version=2.10.4,build=$i,name=M$i")
        done
        modsim_start "sim$count-$host" ip netns exec "$NS_SIM" "$MODSIM" --listen "198.51.100.$host" \
            --discovery-if "198.51.100.$host" "${args[@]}"
        sims+=("$MODSIM_PID")
    done
    modsim_start "sim$count" ip netns exec "$NS_SIM" "$MODSIM" --listen 198.51.100.2 \
        --discovery-if 198.51.100.2 \
        --module serial=00000C0C,model=18,address=8,version=2.15.0,build=9,name=Held --fault busy
    sims+=("$MODSIM_PID")
    free=$(time_discovery)
    ip netns exec "$NS_HOST" "$PYTHON" -c '
import socket, sys, time
s = socket.create_connection(("198.51.100.2", int(sys.argv[1])), timeout=5)
print("held", flush=True)
time.sleep(600)
' "$(modsim_port "sim$count" 00000C0C)" >"$MODSIM_DIR/holder$count.out" 2>&1 &
    holder=$!
    MODSIM_PIDS+=("$holder")
    wait_for_line "$MODSIM_DIR/holder$count.out" '^held$' || fail "could not hold the busy module"
    held=$(time_discovery)
    printf '%4d modules (+1 busy): -D %s; with the busy one held: %s\n' "$count" "$free" "$held"
    kill "$holder" 2>/dev/null
    for sim in "${sims[@]}"; do
        modsim_stop "$sim"
    done
done

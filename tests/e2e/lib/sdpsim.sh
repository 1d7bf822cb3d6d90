# Helpers for rigs that run the simulated i.MX ROM downloader. Source this
# file; it sets an EXIT trap that stops every simulator it started and
# removes its directory (also when the rig fails).
#
#   sdpsim_start NAME --hid|--pty ARGS...
#                       starts sdpsim with a state file $SDPSIM_DIR/NAME.json;
#                       waits for "ready"; sets SDPSIM_PID, and SDPSIM_TESTBED
#                       (exported; the umockdev testbed, HID mode) or
#                       SDPSIM_PTY (pty mode)
#   sdpsim_run CMD...   runs CMD under umockdev's preload with UMOCKDEV_DIR
#                       set to the testbed: it sees the HID downloader, and
#                       after the jump the recovery loader as a USB module
#   sdpsim_wait_loader NAME [SECONDS]
#                       waits (default 10 s) until the loader has enumerated
#   sdpsim_state NAME [EXPR]
#                       prints the state file, or the Python expression EXPR
#                       evaluated with the state as `s` (e.g. 's["jump"]')
#   sdpsim_stop [PID]   SIGTERM and wait (default: the last started)

SDPSIM="${QX_BUILD_DIR:?QX_BUILD_DIR must be set}/tools/sdpsim/sdpsim"
SDPSIM_PYTHON=/usr/bin/python3
[ -x "$SDPSIM_PYTHON" ] || SDPSIM_PYTHON=python3
SDPSIM_DIR="$(mktemp -d "${TMPDIR:-/tmp}/sdpsim-e2e.XXXXXX")"
SDPSIM_PIDS=()

sdpsim_cleanup() {
    local pid
    for pid in "${SDPSIM_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${SDPSIM_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$SDPSIM_DIR"
}
trap sdpsim_cleanup EXIT

sdpsim_start() {
    local name="$1" i
    shift
    # The testbed lives under the simulator's TMPDIR, removed with SDPSIM_DIR.
    mkdir -p "$SDPSIM_DIR/$name.tmp"
    TMPDIR="$SDPSIM_DIR/$name.tmp" "$SDPSIM" --state "$SDPSIM_DIR/$name.json" "$@" \
        >"$SDPSIM_DIR/$name.out" 2>"$SDPSIM_DIR/$name.err" &
    SDPSIM_PID=$!
    SDPSIM_PIDS+=("$SDPSIM_PID")
    for i in $(seq 1 200); do
        grep -q '^ready$' "$SDPSIM_DIR/$name.out" 2>/dev/null && break
        if ! kill -0 "$SDPSIM_PID" 2>/dev/null; then break; fi
        sleep 0.05
    done
    if ! grep -q '^ready$' "$SDPSIM_DIR/$name.out" 2>/dev/null; then
        cat "$SDPSIM_DIR/$name.out" "$SDPSIM_DIR/$name.err" >&2
        echo "FAIL: sdpsim $name did not start" >&2
        exit 1
    fi
    SDPSIM_TESTBED=$(awk '$1 == "testbed" {print $2}' "$SDPSIM_DIR/$name.out")
    SDPSIM_PTY=$(awk '$1 == "pty" {print $2}' "$SDPSIM_DIR/$name.out")
    export SDPSIM_TESTBED
}

sdpsim_run() {
    UMOCKDEV_DIR="$SDPSIM_TESTBED" \
        LD_PRELOAD="libumockdev-preload.so.0${LD_PRELOAD:+:$LD_PRELOAD}" "$@"
}

sdpsim_wait_loader() {
    local name="$1" seconds="${2:-10}" i
    for i in $(seq 1 $((seconds * 20))); do
        grep -q '^loader ' "$SDPSIM_DIR/$name.out" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

sdpsim_state() {
    "$SDPSIM_PYTHON" - "$SDPSIM_DIR/$1.json" "${2:-s}" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
v = eval(sys.argv[2])
print(json.dumps(v, indent=2) if isinstance(v, (dict, list)) else v)
PY
}

sdpsim_stop() {
    local pid="${1:-$SDPSIM_PID}"
    kill -TERM "$pid"
    wait "$pid"
}

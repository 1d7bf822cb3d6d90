# Helpers for rigs that run the simulated LPC17xx boot loader. Source this file.
#
#   lpcsim_start ARGS...   start lpcsim with ARGS in the background; its start-up
#                          lines go to $LPCSIM_DIR/lpcsim.out; sets LPCSIM_PID and
#                          LPCSIM_PORT (the pseudo-terminal the host opens)
#   lpcsim_stop            SIGTERM to it (it writes its state file), wait for it
#   lpcsim_cleanup         ends it when still running and removes $LPCSIM_DIR
#                          (for `trap lpcsim_cleanup EXIT`)

LPCSIM="${QX_BUILD_DIR:?QX_BUILD_DIR must be set}/tools/lpcsim/lpcsim"
LPCSIM_DIR="$(mktemp -d "${TMPDIR:-/tmp}/lpcsim-e2e.XXXXXX")"
LPCSIM_PID=""
LPCSIM_PORT=""

lpcsim_cleanup() {
    if [ -n "$LPCSIM_PID" ]; then
        kill "$LPCSIM_PID" 2>/dev/null || true
        wait "$LPCSIM_PID" 2>/dev/null || true
    fi
    rm -rf "$LPCSIM_DIR"
}

lpcsim_start() {
    local i status
    "$LPCSIM" "$@" >"$LPCSIM_DIR/lpcsim.out" 2>"$LPCSIM_DIR/lpcsim.err" &
    LPCSIM_PID=$!
    # Up to 20 s: a loaded machine may take a while to start a program.
    for i in $(seq 1 400); do
        grep -q '^ready$' "$LPCSIM_DIR/lpcsim.out" 2>/dev/null && break
        kill -0 "$LPCSIM_PID" 2>/dev/null || break
        sleep 0.05
    done
    if ! grep -q '^ready$' "$LPCSIM_DIR/lpcsim.out"; then
        status=running
        if ! kill -0 "$LPCSIM_PID" 2>/dev/null; then
            status=0
            wait "$LPCSIM_PID" || status=$?
        fi
        cat "$LPCSIM_DIR/lpcsim.out" "$LPCSIM_DIR/lpcsim.err" >&2
        echo "FAIL: lpcsim did not start (after ${i} checks; status $status; args $*)" >&2
        exit 1
    fi
    LPCSIM_PORT=$(awk '$1 == "pty" {print $2}' "$LPCSIM_DIR/lpcsim.out")
}

lpcsim_stop() {
    local status=0
    kill -TERM "$LPCSIM_PID"
    wait "$LPCSIM_PID" || status=$?
    LPCSIM_PID=""
    if [ "$status" -ne 0 ]; then
        echo "FAIL: lpcsim exited with status $status" >&2
        exit 1
    fi
}

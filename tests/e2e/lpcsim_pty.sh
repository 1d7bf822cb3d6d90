#!/usr/bin/env bash
# The simulated LPC17xx boot loader as a program: it answers the autobaud
# handshake on its pseudo-terminal, records the commands it received, and
# leaves its flash image in the state file when it is stopped.
set -euo pipefail
source "$(dirname "$0")/lib/lpcsim.sh"
trap lpcsim_cleanup EXIT

lpcsim_start --state "$LPCSIM_DIR/flash.bin" --log "$LPCSIM_DIR/isp.log" --id 1,2,3,4
[ -c "$LPCSIM_PORT" ] || { echo "FAIL: no pseudo-terminal: $LPCSIM_PORT" >&2; exit 1; }

python3 - "$LPCSIM_PORT" <<'PY'
import os, select, sys, termios, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
def ask(text, want):
    os.write(fd, text.encode())
    got = b""
    while not got.endswith(want.encode()):
        ready, _, _ = select.select([fd], [], [], 2.0)
        if not ready:
            raise SystemExit("FAIL: after %r got %r, wanted %r" % (text, got, want))
        got += os.read(fd, 256)
    if got != want.encode():
        raise SystemExit("FAIL: after %r got %r, wanted %r" % (text, got, want))
ask("?", "Synchronized\r\n")
ask("Synchronized\r\n", "Synchronized\r\nOK\r\n")
ask("14746\r\n", "14746\r\nOK\r\n")
ask("N\r\n", "N\r\n0\r\n1\r\n2\r\n3\r\n4\r\n")
os.close(fd)
PY

lpcsim_stop
[ "$(stat -c %s "$LPCSIM_DIR/flash.bin")" -eq 524288 ] || { echo "FAIL: state file size" >&2; exit 1; }
expected=$'?\nSynchronized\n14746\nN'
[ "$(cat "$LPCSIM_DIR/isp.log")" = "$expected" ] || { echo "FAIL: transcript: $(cat "$LPCSIM_DIR/isp.log")" >&2; exit 1; }
echo "all checks passed"

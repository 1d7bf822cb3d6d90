#!/usr/bin/env bash
# One recovery per port, and Ctrl-C during a recovery: a chip whose serial
# line is slow (lpcsim paced at 19200 bit/s) is recovered by one Updater; a
# second one for the same port (-N or -U -t RECOVER) is refused at once,
# naming the first, which goes on. A first SIGINT while the flash is being
# programmed only warns: the recovery ends, and the chip runs its firmware.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/lib/catalogue.sh"
source "$HERE/lib/lpcsim.sh"
trap 'lpcsim_cleanup; _us_cleanup' EXIT

ID=1A2B3C4D,11223344,55667788,99AABBCC
SERIAL=0000C0DE
IMAGE="$US_TMP/7000.bird"
"$BIRDTOOL" create -o "$IMAGE" --info "build=7000,version=3.0.0,serial=$SERIAL,model=ThermoLog6" \
  --firmware addr=0x0,size=8K,fill=random,seed=3 --firmware addr=0x0,hex=00000000 \
  --encipher-key "$ID" >/dev/null || fail "birdtool could not make the image"
LOCKS="$STORE/.locks"

recover_bg() { # NAME: a recovery in the background, outputs in $US_TMP/NAME.*
  (exec timeout 120 "$UPDATER" -U -t RECOVER -s "$LPCSIM_PORT" -d "$SERIAL" -f "$IMAGE" \
    -u 127.0.0.1:1 -i "$STORE_ROOT" >"$US_TMP/$1.out" 2>"$US_TMP/$1.err") &
  BG_PID=$!
}
bg_wait() { # NAME
  RC=0
  wait "$BG_PID" || RC=$?
  cp "$US_TMP/$1.out" "$OUT"
  cp "$US_TMP/$1.err" "$ERR"
  CASE="the recovery $1"
}
wait_line() { # FILE PATTERN: up to 20 s
  local i
  for i in $(seq 1 400); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "[$2] never appeared in $1: $(cat "$1")"
}
expect_err_line() {
  grep -qxF -- "$1" "$ERR" || fail "$CASE: no stderr line [$1] in: $(cat "$ERR")"
}

lpcsim_start --id "$ID" --pace 19200
port_lock="$LOCKS/$(printf 'port-%s' "$LPCSIM_PORT" | tr / _).lock"

# --- A second Updater for the same port is refused; the first goes on.
recover_bg first
wait_line "$US_TMP/first.out" "^Transferring firmware block 1"
holder=$(cat "$port_lock")
upd -N -s "$LPCSIM_PORT"
expect_rc 1
expect_err_line "Port $LPCSIM_PORT is in use by another process ($holder); try again when it has finished"
upd -U -t RECOVER -s "$LPCSIM_PORT" -u 127.0.0.1:1
expect_rc 1
expect_err_line "Port $LPCSIM_PORT is in use by another process ($holder); try again when it has finished"
# The module, named while the first works on it, is refused as well.
upd -G -d "$SERIAL" -u 127.0.0.1:1
expect_rc 1
expect_err_line "Module [$SERIAL] is in use by another process ($holder); try again when it has finished"
bg_wait first
expect_rc 0
grep -qx "Rebooting Device" "$OUT" || fail "$CASE: no reboot"
[ ! -e "$port_lock" ] || fail "$CASE: the port's lock file stayed"

# --- One SIGINT while the flash is programmed: a warning, and the recovery
# goes on to the end.
recover_bg interrupted
wait_line "$US_TMP/interrupted.out" "^Transferring firmware block 1"
pid=$(sed -n 's/^pid \([0-9]*\): .*/\1/p' "$port_lock")
kill -INT "$pid"
bg_wait interrupted
expect_rc 0
expect_err_line "Stopping now may leave the module needing recovery, so the update goes on."
grep -qx "Rebooting Device" "$OUT" || fail "$CASE: no reboot"

echo "recovery_one_at_a_time: all checks passed"

#!/usr/bin/env bash
# One updater per module, and Ctrl-C during an update, with real processes
# against a simulated module that answers slowly (every answer 15 ms late):
# - a second Updater for a module that another one is updating (or
#   downloading for) is refused at once, naming the other process, and the
#   first goes on undisturbed;
# - the lock of a process killed with SIGKILL blocks nobody;
# - a first SIGINT while the firmware is being written does not stop the
#   update (the user is warned), a second one stops it, and SIGINT or SIGTERM
#   before anything is written stops it at once.
set -euo pipefail
source "$(dirname "$0")/lib/update_rig.sh"

rig_begin "ua$$"

rig_bird "$RIG/fw.bird" --info build=4800,version=2.16.1,serial=00000000,model=ThermoLog6 \
    --loader addr=0x0,size=1K --firmware addr=0x8000,flags=1,size=4K,fill=random,seed=5 \
    --serial-offsets serial=0x8200 --image-header version=2.16.1,build=4800

rig_sim sim \
    --module serial=40F5849A,model=17,address=2,reboot-ms=300 --fault 'delay:15'

LOCKS="$STORE/.locks"
OLD_RECORD=("CREATED_TIME=Tue Dec  9 16:21:00 2025" "LATEST_TRANSFER=old.bird"
    "UPDATED_TIME=Tue Dec  9 16:21:07 2025")
old_record() {
    mkdir -p "$STORE/$1"
    printf '%s\n' "${OLD_RECORD[@]}" >"$STORE/$1/.settings"
}
expect_old_record() {
    [ "$(cat "$STORE/$1/.settings")" = "$(printf '%s\n' "${OLD_RECORD[@]}")" ] ||
        bad "the record of $1 changed"
}

# upd_bg NAME ARGS...: the Updater in the background; outputs in $RIG/NAME.*
upd_bg() {
    local name="$1"
    shift
    (cd "$RIG" && exec timeout 120 ip netns exec "$NS_HOST" "$UPDATER" "$@" -i "$STORE_ROOT" \
        -u "${SERVER_URL:-$NO_SERVER}" >"$RIG/$name.out" 2>"$RIG/$name.err") &
    BG_PID=$!
}
# bg_wait NAME: waits for the background Updater; its outputs become $OUT/$ERR.
bg_wait() {
    RC=0
    wait "$BG_PID" || RC=$?
    cp "$RIG/$1.out" "$OUT"
    cp "$RIG/$1.err" "$ERR"
}
# holder_pid SERIAL: waits (10 s) for a live process to hold the module's
# lock (a killed one leaves its file behind) and prints its pid.
holder_pid() {
    local i pid
    for i in $(seq 1 200); do
        pid=$(sed -n 's/^pid \([0-9]*\): .*/\1/p' "$LOCKS/$1.lock" 2>/dev/null || true)
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            echo "$pid"
            return 0
        fi
        sleep 0.05
    done
    fail "no lock for $1"
}
wait_output() { # NAME TEXT: up to 10 s for a line of the background stdout
    wait_for_line "$RIG/$1.out" "$2" || { bad "[$2] never shown"; cat "$RIG/$1.out" >&2; }
}

# --- A second Updater for the same module is refused; the first goes on.
old_record 40F5849A
upd_bg first -U -d 40F5849A -f fw.bird -m 0
pid=$(holder_pid 40F5849A)
wait_output first "^Transferring loader to device"
CASE="lock file of the first Updater"
grep -qxF "pid $pid: $UPDATER -U -d 40F5849A -f fw.bird -m 0 -i $STORE_ROOT -u $NO_SERVER" \
    "$LOCKS/40F5849A.lock" || bad "lock file holds [$(cat "$LOCKS/40F5849A.lock")]"
holder="(pid $pid: $UPDATER -U -d 40F5849A -f fw.bird -m 0 -i $STORE_ROOT -u $NO_SERVER)"
started=$(date +%s%N)
upd -U -d 40F5849A -f fw.bird
expect_rc 1
expect_line stderr "Module [40F5849A] is in use by another process $holder; try again when it has finished"
expect_no_line stdout "Transferring loader to device"
[ $(($(date +%s%N) - started)) -lt 2000000000 ] || bad "the refusal took more than 2 s"
upd -G -d 40F5849A -b 4800
expect_rc 1
expect_line stderr "Module [40F5849A] is in use by another process $holder; try again when it has finished"
bg_wait first
CASE="the first Updater"
expect_rc 0
expect_no_line stderr "Module [40F5849A] is in use by another process $holder; try again when it has finished"
expect_record_written 40F5849A fw.bird
rig_state sim
expect_flash sim 40F5849A "$RIG/fw.bird"
[ ! -e "$LOCKS/40F5849A.lock" ] || bad "the lock file stayed after a normal end"

# --- A holder killed with SIGKILL leaves its file, but not its lock.
upd_bg killed -U -d 40F5849A -f fw.bird -m 0
pid=$(holder_pid 40F5849A)
wait_output killed "^Transferring loader to device"
kill -KILL "$pid"
wait "$BG_PID" || true
CASE="after SIGKILL"
[ -e "$LOCKS/40F5849A.lock" ] || bad "expected the killed process's lock file to stay"
upd -U -d 40F5849A -f fw.bird
expect_rc 0
expect_record_written 40F5849A fw.bird
[ ! -e "$LOCKS/40F5849A.lock" ] || bad "the lock file stayed after a normal end"

# --- One SIGINT while the firmware is written: a warning, and the update
# goes on to the end.
old_record 40F5849A
upd_bg once -U -d 40F5849A -f fw.bird -m 0
pid=$(holder_pid 40F5849A)
wait_output once "^Transferring firmware block 1 of 1"
kill -INT "$pid"
bg_wait once
CASE="one SIGINT while writing"
expect_rc 0
expect_in_order stderr "" "Stopping now may leave the module needing recovery, so the update goes on." \
    "Press Ctrl-C again to stop anyway."
expect_record_written 40F5849A fw.bird
rig_state sim
expect_flash sim 40F5849A "$RIG/fw.bird"

# --- Two SIGINTs while writing: the second stops it; nothing is recorded.
old_record 40F5849A
upd_bg twice -U -d 40F5849A -f fw.bird -m 0
pid=$(holder_pid 40F5849A)
wait_output twice "^Transferring firmware block 1 of 1"
kill -INT "$pid"
wait_for_line "$RIG/twice.err" "^Press Ctrl-C again" || bad "no warning after the first SIGINT"
kill -INT "$pid"
bg_wait twice
CASE="two SIGINTs while writing"
expect_rc 130
expect_old_record 40F5849A
expect_no_line stdout "Transferred 1 blocks, 4100 total bytes"

# --- SIGINT and SIGTERM before anything is written stop at once, silently:
# here while the Updater waits for an update server that takes the
# connection and never answers.
ip netns exec "$NS_HOST" "$PYTHON" -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 8123)); s.listen(8); print("ready", flush=True)
time.sleep(600)' >"$RIG/mute.out" &
MUTE_PID=$!
wait_for_line "$RIG/mute.out" '^ready$' || fail "the mute server did not start"
old_record 0BAD0001
for signal in INT:130 TERM:143; do
    SERVER_URL=127.0.0.1:8123 upd_bg early -U -d 0BAD0001
    pid=$(holder_pid 0BAD0001)
    sleep 0.3
    sent=$(date +%s%N)
    kill "-${signal%:*}" "$pid" || bad "the Updater had ended"
    bg_wait early
    CASE="SIG${signal%:*} before writing"
    expect_rc "${signal#*:}"
    [ $(($(date +%s%N) - sent)) -lt 1000000000 ] || bad "took more than 1 s to stop"
    expect_no_line stderr "Press Ctrl-C again to stop anyway."
    expect_old_record 0BAD0001
done
kill "$MUTE_PID"

finish

#!/usr/bin/env bash
# The simulated i.MX ROM downloader as a USB-HID device, used from other
# processes as the updater will: the client finds it through hidapi, writes
# a loader, reads the fuse words and jumps; the HID device goes away and the
# recovery loader enumerates as a USB module that a third process finds,
# opens and reads through libusb. Faults: a downloader that never answers,
# and a wrong completion status.
set -uo pipefail
source "$(dirname "$0")/lib/sdpsim.sh"
source "$(dirname "$0")/lib/finish.bash"
SDPTOOL="$QX_BUILD_DIR/tools/sdptool/sdptool"
QXINFO="$QX_BUILD_DIR/tools/qxinfo/qxinfo"
FAILURES=0

check() {
    local what="$1" expected="$2" actual="$3"
    if [ "$expected" != "$actual" ]; then
        echo "FAIL: $what: expected [$expected], got [$actual]" >&2
        FAILURES=$((FAILURES + 1))
    fi
}

head -c 2500 /dev/urandom >"$SDPSIM_DIR/loader.bin"

sdpsim_start imx --hid --id CAFEF00D,0BADBEEF --loader-serial 0000C0DE \
    --loader-id A0,A1,A2,A3 --loader-delay 200
[ -d "$SDPSIM_TESTBED" ] || { echo "FAIL: no testbed" >&2; exit 1; }

out=$(sdpsim_run "$SDPTOOL" usb --fingerprint --write 20000000 "$SDPSIM_DIR/loader.bin" \
    --jump 20000400 2>&1)
check "client" "fingerprint 0BADBEEFCAFEF00D
write 20000000 2500: 0
jump 20000400" "$out"
check "loader bytes" "$(od -An -v -tx1 "$SDPSIM_DIR/loader.bin" | tr -d ' \n')" \
    "$(sdpsim_state imx 's["writes"][0]["data"]')"
check "jump" "20000400" "$(sdpsim_state imx 's["jump"]')"

sdpsim_wait_loader imx || { echo "FAIL: the loader did not enumerate" >&2; FAILURES=$((FAILURES + 1)); }
check "HID device after the jump" "removed" "$(sdpsim_state imx 's["hid"]')"
check "downloader after the jump" "sdptool: cannot open usb: not found" \
    "$(sdpsim_run "$SDPTOOL" usb --fingerprint 2>&1)"
check "recovery ids" "recovery ids 000000A0 000000A1 000000A2 000000A3" \
    "$(sdpsim_run "$SDPTOOL" --recovery-ids 0000C0DE --tries 5 2>&1)"
check "loader module" "serial 0000C0DE" \
    "$(sdpsim_run "$QXINFO" usb 0000C0DE 2>&1 | grep '^serial')"
sdpsim_stop

sdpsim_start silent --hid --fault silent
started=$(date +%s%N)
check "silent downloader" "write 20000000 2500: 2" \
    "$(sdpsim_run "$SDPTOOL" usb --write 20000000 "$SDPSIM_DIR/loader.bin" 2>&1)"
elapsed=$((($(date +%s%N) - started) / 1000000))
[ "$elapsed" -lt 3000 ] || { echo "FAIL: silent downloader took $elapsed ms" >&2; FAILURES=$((FAILURES + 1)); }
sdpsim_stop

sdpsim_start bad --hid --fault bad-status
check "wrong completion status" "write 20000000 2500: 4" \
    "$(sdpsim_run "$SDPTOOL" usb --write 20000000 "$SDPSIM_DIR/loader.bin" 2>&1)"
check "status recorded" "12345678" "$(sdpsim_state bad 's["writes"][0]["status"]')"
sdpsim_stop

finish

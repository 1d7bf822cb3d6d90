#!/usr/bin/env bash
# The simulated i.MX ROM downloader as a USB-HID device, used from other
# processes as the updater will: the client finds it through hidapi, writes
# a loader, reads the fuse words and jumps; the HID device goes away and the
# recovery loader enumerates as a USB module that a third process finds,
# opens and reads through libusb, and that the Updater program updates
# (restarting it, so that it leaves USB and enumerates again). Faults: a
# downloader that never answers, and a wrong completion status.
set -uo pipefail
source "$(dirname "$0")/lib/sdpsim.sh"
source "$(dirname "$0")/lib/finish.bash"
SDPTOOL="$QX_BUILD_DIR/tools/sdptool/sdptool"
UPDATER="$QX_BUILD_DIR/app/Updater"
BIRDTOOL="$QX_BUILD_DIR/tools/birdtool/birdtool"
FLASH_IMAGE="$(dirname "$0")/lib/flash_image.py"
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
    --loader-id A0,A1,A2,A3 --loader-delay 200 --loader-state "$SDPSIM_DIR/loader.json" \
    --loader-module model=17,reboot-ms=1500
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

# An update of the loader module by the Updater program: bulk transfers
# through the testbed, and the module's restart seen as a new enumeration.
"$BIRDTOOL" create -o "$SDPSIM_DIR/fw.bird" \
    --info build=4800,version=2.16.1,serial=00000000,model=ThermoLog6 \
    --loader addr=0x0,size=2K \
    --firmware addr=0x8000,flags=1,size=24K,fill=random,seed=11 \
    --serial-offsets serial=0x8200 --image-header version=2.16.1,build=4800 >/dev/null
rc=0
(cd "$SDPSIM_DIR" && sdpsim_run timeout 120 "$UPDATER" -U -d 0000C0DE -f fw.bird \
    -i "$SDPSIM_DIR/home" -u 127.0.0.1:1 >update.out 2>update.err) || rc=$?
check "update through the loader" 0 "$rc"
[ "$rc" -eq 0 ] || cat "$SDPSIM_DIR/update.out" "$SDPSIM_DIR/update.err" >&2
check "enumerations of the loader" 2 "$(grep -c '^loader ' "$SDPSIM_DIR/imx.out")"
sdpsim_stop
check "loader flash" ok "$(python3 "$FLASH_IMAGE" compare "$SDPSIM_DIR/fw.bird" 0000C0DE \
    "$SDPSIM_DIR/loader.json" 2>&1)"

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

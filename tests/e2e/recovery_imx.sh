#!/usr/bin/env bash
# Recovery of an i.MX module through its ROM serial downloader, run as a user
# would: the real Updater under umockdev's preload sees the simulated
# downloader (sdpsim) as the USB-HID device 1FC9:0130, places the recovery
# loader from a BIRD file into RAM and starts it; the loader enumerates as a
# USB module (serial DEADDEAD) that reports the chip's identifier through
# option 39 and takes the firmware through the upgrade entity. The update
# server runs on 127.0.0.1; HOME is fresh and the store temporary.
#
# Over a serial pseudo-terminal the same road is followed up to the jump.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/lib/catalogue.sh"
_catalogue_cleanup="$(trap -p EXIT | sed -E "s/^trap -- '(.*)' EXIT$/\1/")"
source "$HERE/lib/sdpsim.sh"
trap 'sdpsim_cleanup; eval "$_catalogue_cleanup"' EXIT
export HOME="$US_TMP/fresh-home"
mkdir -p "$HOME"

cat="$US_TMP/catalogue"
mkdir -p "$cat/builds"
# The default recovery image (DEADDEAD): two loader blocks and a start address.
"$BIRDTOOL" create -o "$cat/builds/6000.bird" --info build=6000,version=1.0.0,model=ThermoLog6 \
  --loader addr=0x20000000,size=2K --loader addr=0x20002000,size=1500,fill=random \
  --start-address 0x20000600 >/dev/null
# The module's firmware, installed through the recovery loader.
"$BIRDTOOL" create -o "$cat/builds/8000.bird" \
  --info build=8000,version=3.1.0,serial=0000BEEF,model=ThermoLog6 \
  --firmware addr=0x60000000,size=24K,fill=random \
  --image-header version=3.1.0,build=8000 >/dev/null
# The loader reports A1 B2 C3 D4 on subindexes 0 to 3: the fingerprint is
# those words in reverse.
cat >"$cat/modules.txt" <<'MODULES'
DEADDEAD model=17 builds=6000
0000BEEF model=17 fp=D4,C3,B2,A1 builds=8000
MODULES
REQUEST_LOG="$US_TMP/requests.log"
us_start --catalogue "$cat" --http-port 0 --request-log "$REQUEST_LOG"
URL="${US_HTTP#http://}"
LOADER="--loader-id A1,B2,C3,D4 --loader-module flash-base=0x60000000,reboot-ms=300"

# upd_usb ARGS...: upd under the simulator's testbed.
upd_usb() {
  CASE="Updater $*"
  RC=0
  sdpsim_run timeout 90 "$UPDATER" "$@" -i "$STORE_ROOT" >"$OUT" 2>"$ERR" || RC=$?
  [ "$RC" -ne 124 ] || fail "$CASE: still running after 90 s"
}
expect_err_line() {
  grep -qxF -- "$1" "$ERR" || fail "$CASE: no stderr line [$1] in: $(cat "$ERR")"
}
expect_loader_written() { # NAME: both loader blocks at their addresses, then the jump
  expect_eq "$CASE: writes" "20000000 2048;20002000 1500;" \
    "$(sdpsim_state "$1" '"".join("%s %d;" % (w["address"], w["length"]) for w in s["writes"])')"
  expect_eq "$CASE: loader bytes" "$("$BIRDTOOL" extract --block 2 -o /dev/stdout "$cat/builds/6000.bird" |
    od -An -v -tx1 | tr -d ' \n')" "$(sdpsim_state "$1" 's["writes"][1]["data"]')"
  expect_eq "$CASE: jump" 20000600 "$(sdpsim_state "$1" 's["jump"]')"
}

# ---- -N over USB with an empty store: the default image is fetched ----
sdpsim_start ident --hid $LOADER
log_mark
upd_usb -N -s USB -u "$URL"
expect_rc 0
expect_out "[ 000000D4 000000C3 000000B2 000000A1 ]"
expect_requests "/?op=hi&rv=2&\n/?op=qu&sn=DEADDEAD&\n/?op=builds&sn=DEADDEAD&\n/?bld=6000&fw=ThermoLog6&no_cal=false&op=bird&sn=DEADDEAD&"
[ -f "$STORE/DEADDEAD/6000.bird" ] || fail "$CASE: the default image is not in the store"
expect_loader_written ident
sdpsim_stop

# ---- The whole recovery over USB ----
rm -rf "$STORE"
sdpsim_start recover --hid $LOADER --loader-state "$SDPSIM_DIR/loader.json"
log_mark
upd_usb -U -t RECOVER -s USB -u "$URL"
expect_rc 0
expect_requests "/?op=hi&rv=2&\n/?op=qu&sn=DEADDEAD&\n/?op=builds&sn=DEADDEAD&\n/?bld=6000&fw=ThermoLog6&no_cal=false&op=bird&sn=DEADDEAD&\n/?brief=true&fp=000000D4%20000000C3%20000000B2%20000000A1&op=fix&\n/?op=hi&rv=2&\n/?op=qu&sn=0000BEEF&\n/?op=builds&sn=0000BEEF&\n/?bld=8000&fw=ThermoLog6&no_cal=false&op=bird&sn=0000BEEF&"
expect_out_line "Recovering firmware with build: 8000"
expect_out_line "Transferring firmware block 1 of 1, 24580 bytes"
expect_out_line "Transferred 1 blocks, 24580 total bytes"
[ -f "$STORE/0000BEEF/8000.bird" ] || fail "$CASE: the build was not fetched into the store"
expect_loader_written recover
sdpsim_stop
result="$(python3 "$HERE/lib/flash_image.py" compare "$cat/builds/8000.bird" DEADDEAD \
  "$SDPSIM_DIR/loader.json" 0x60000000 2>&1)" || fail "$CASE: the loader's flash: $result"

# ---- Failures ----
sdpsim_start named --hid $LOADER
upd_usb -N -s USB -u "$URL" -f "$cat/builds/6000.bird"
expect_rc 1
expect_err_line "Add serial number or remove the bird filename to use a default recovery image."
expect_err_line "Got no response from chip"
expect_eq "$CASE: nothing written" 0 "$(sdpsim_state named 'len(s["writes"])')"

upd_usb -U -t RECOVER -s USB -u 127.0.0.1:1 -f "$cat/builds/8000.bird" -d 0000BEEF
expect_rc 1
expect_err_line "Could not get Device Identifier"
sdpsim_stop

sdpsim_start unknown --hid --loader-id 1,2,3,4
upd_usb -U -t RECOVER -s USB -u "$URL"
expect_rc 1
expect_err_line "Failed to retrieve recovery information from Vexmoran server"
sdpsim_stop

sdpsim_start silent --hid --fault silent
start=$(date +%s)
upd_usb -N -s USB -u "$URL"
expect_rc 1
expect_err_line "Got no response from chip"
[ $(($(date +%s) - start)) -lt 20 ] || fail "$CASE: took $(($(date +%s) - start)) s"
sdpsim_stop

# ---- Over a serial port, up to the jump ----
# The LPC dialogue is tried first on the same port; the downloader drops its
# bytes. No loader appears on USB here, so identification ends without one.
sdpsim_start serial --pty --no-loader
upd -N -s "$SDPSIM_PTY" -d 0000BEEF -f "$cat/builds/6000.bird" -u 127.0.0.1:1
expect_rc 1
expect_err_line "Got no response from chip"
expect_loader_written serial
sdpsim_stop

# ---- A trusted key installed: the recovery loader must be signed ----
# Refused before anything is written to the chip's RAM; once signed, it goes.
"$BIRDTOOL" keygen "$US_TMP/vendor" >/dev/null
mkdir -p "$STORE/keys"
cp "$US_TMP/vendor.pub" "$STORE/keys/"
sdpsim_start unsigned --pty --no-loader
upd -N -s "$SDPSIM_PTY" -d 0000BEEF -f "$cat/builds/6000.bird" -u 127.0.0.1:1
expect_rc 1
expect_err_line "Refusing firmware $cat/builds/6000.bird: it is not signed (no 6000.bird.minisig)"
expect_eq "$CASE: nothing written" 0 "$(sdpsim_state unsigned 'len(s["writes"])')"
sdpsim_stop
"$BIRDTOOL" sign "$US_TMP/vendor.key" "$cat/builds/6000.bird" >/dev/null
sdpsim_start signed --pty --no-loader
upd -N -s "$SDPSIM_PTY" -d 0000BEEF -f "$cat/builds/6000.bird" -u 127.0.0.1:1
expect_rc 1
expect_err_line "Got no response from chip"
expect_loader_written signed
sdpsim_stop
rm -rf "$STORE/keys" "$cat/builds/6000.bird.minisig"

echo "recovery imx: ok"

#!/usr/bin/env bash
# Recovery of an LPC17xx module through its ROM boot loader, run as a user
# would: the real Updater against the simulated chip (lpcsim) on a
# pseudo-terminal and the reference update server on 127.0.0.1, with a fresh
# HOME and a temporary store.
#
# -N prints the chip's identifier; -U -t RECOVER asks the server which module
# and build the chip is, fetches the enciphered image into the store,
# deciphers it with the identifier, erases and programs the whole flash and
# starts the firmware. The flash must then hold exactly the plain payloads at
# their addresses and 0xFF everywhere else (the chip's flash starts out full
# of old data, so nothing of it may survive). Every failure says what went
# wrong and ends with status 1.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/lib/catalogue.sh"
source "$HERE/lib/lpcsim.sh"
trap 'lpcsim_cleanup; _us_cleanup' EXIT

# lpc_start NAME ARGS...: a simulated chip with its flash in $US_TMP/NAME.flash
# (kept from an earlier chip of that name) and a fresh transcript in
# $US_TMP/NAME.log; sets LPC_PTY, LPC_FLASH and LPC_LOG.
lpc_start() {
  local name="$1"
  shift
  lpc_stop
  LPC_FLASH="$US_TMP/$name.flash"
  LPC_LOG="$US_TMP/$name.log"
  rm -f "$LPC_LOG"
  lpcsim_start --state "$LPC_FLASH" --log "$LPC_LOG" "$@"
  LPC_PTY="$LPCSIM_PORT"
}
# lpc_stop: ends the chip; it writes its flash on the way out.
lpc_stop() {
  if [ -n "$LPCSIM_PID" ]; then lpcsim_stop; fi
}
export HOME="$US_TMP/fresh-home"
mkdir -p "$HOME"

ID=1A2B3C4D,11223344,55667788,99AABBCC
ID_WORDS="1A2B3C4D 11223344 55667788 99AABBCC"
SERIAL=0000C0DE
cat="$US_TMP/catalogue"
mkdir -p "$cat/builds"

# Plain firmware payloads, made here: 8 KiB at 0, 5001 bytes at 0x3000 (a
# length that is not a multiple of four, and a last piece shorter than its
# flash copy), the four-byte block that ends the list, and a block after it
# that must never be programmed.
python3 - "$US_TMP" <<'PY'
import random, sys
d = sys.argv[1]
rng = random.Random(7)
for name, size in (("p0", 8192), ("p1", 5001), ("p2", 2048)):
    open(f"{d}/{name}.bin", "wb").write(bytes(rng.randrange(256) for _ in range(size)))
open(f"{d}/garbage.flash", "wb").write(bytes(rng.randrange(256) for _ in range(512 * 1024)))
PY

# make_recovery FILE BUILD VERSION [extra birdtool args]: an enciphered
# recovery image for module $SERIAL.
make_recovery() {
  local file="$1" build="$2" version="$3"
  shift 3
  "$BIRDTOOL" create -o "$file" \
    --info "build=$build,version=$version,serial=$SERIAL,model=ThermoLog6" \
    --firmware "addr=0x0,file=$US_TMP/p0.bin" \
    --firmware "addr=0x3000,file=$US_TMP/p1.bin" \
    --firmware addr=0x0,hex=00000000 \
    --firmware "addr=0x40000,file=$US_TMP/p2.bin" \
    --encipher-key "$ID" "$@" >/dev/null || fail "birdtool could not make $file"
}
make_recovery "$cat/builds/7000.bird" 7000 3.0.0
make_recovery "$cat/builds/7001.bird" 7001 3.0.1
# The i.MX default image (serial DEADDEAD): a loader only.
"$BIRDTOOL" create -o "$cat/builds/6000.bird" --info build=6000,version=1.0.0,model=ThermoLog6 \
  --loader addr=0x20000000,size=2K --start-address 0x20000400 >/dev/null
cat >"$cat/modules.txt" <<MODULES
$SERIAL model=17 fp=${ID} builds=7000,7001 recovery=7000
DEADDEAD model=17 builds=6000
MODULES
REQUEST_LOG="$US_TMP/requests.log"
us_start --catalogue "$cat" --http-port 0 --request-log "$REQUEST_LOG"
URL="${US_HTTP#http://}"
NO_SERVER=127.0.0.1:1

# expect_flash: the chip's flash holds p0 at 0 and p1 at 0x3000, 0xFF elsewhere.
expect_flash() {
  python3 - "$US_TMP" "$LPC_FLASH" <<'PY' || fail "$CASE: flash differs from the plain payloads"
import sys
d, state = sys.argv[1], sys.argv[2]
want = bytearray(b"\xff" * (512 * 1024))
for name, addr in (("p0", 0), ("p1", 0x3000)):
    data = open(f"{d}/{name}.bin", "rb").read()
    want[addr:addr + len(data)] = data
got = open(state, "rb").read()
if got != bytes(want):
    bad = next(i for i in range(len(want)) if i >= len(got) or got[i] != want[i])
    print(f"first difference at 0x{bad:05X}", file=sys.stderr)
    sys.exit(1)
PY
}
expect_err_line() {
  grep -qxF -- "$1" "$ERR" || fail "$CASE: no stderr line [$1] in: $(cat "$ERR")"
}
expect_log_line() {
  grep -qxF -- "$1" "$LPC_LOG" || fail "$CASE: the chip never received [$1]"
}
fresh_chip() {
  lpc_stop
  cp "$US_TMP/garbage.flash" "$US_TMP/chip.flash"
  lpc_start chip --id "$ID" "$@"
}

# ---- Identification ----
fresh_chip
upd -N -s "$LPC_PTY"
expect_rc 0
expect_out "[ $ID_WORDS ]"

# ---- Recovery from the server's build ----
# The same chip, still synchronised from -N.
log_mark
upd -U -t RECOVER -s "$LPC_PTY" -u "$URL"
expect_rc 0
# The fix query names the chip; the download asks for the build it named.
expect_requests "/?brief=true&fp=${ID_WORDS// /%20}&op=fix&\n/?op=hi&rv=2&\n/?op=qu&sn=$SERIAL&\n/?op=builds&sn=$SERIAL&\n/?bld=7000&fw=ThermoLog6&no_cal=false&op=bird&sn=$SERIAL&"
expect_out_line "Recovering firmware with build: 7000"
expect_out_line "Transferring firmware block 1 of 3, 8192 bytes"
expect_out_line "Transferring firmware block 2 of 3, 5001 bytes"
expect_out_line "Transferred 3 blocks, 13193 total bytes"
expect_out_line "Rebooting Device"
grep -q '^Update time: [0-9.]* sec$' "$OUT" || fail "$CASE: no update time"
[ -f "$STORE/$SERIAL/7000.bird" ] || fail "$CASE: the image was not fetched into the store"
lpc_stop
expect_flash
expect_log_line "U 23130"
expect_log_line "P 0 29"
expect_log_line "E 0 29"
expect_log_line "G 0 T"
# 8192 bytes as two copies of 4096; 5001 as 4096 and 905, the latter copied
# as 1024 bytes with the rest of the RAM image 0xFF; every copy compared.
copies="$(grep '^C ' "$LPC_LOG" | tr '\n' ';')"
expect_eq "$CASE: copies" "C 0 268439552 4096;C 4096 268439552 4096;C 12288 268439552 4096;C 16384 268439552 1024;" "$copies"
expect_eq "$CASE: compares" 4 "$(grep -c '^M ' "$LPC_LOG")"

lpc_start silent --fault silent
start=$(date +%s)
upd -N -s "$LPC_PTY" -u "$URL"
expect_rc 1
expect_err_line "Got no response from chip"
[ $(($(date +%s) - start)) -lt 30 ] || fail "$CASE: took $(($(date +%s) - start)) s"

# ---- -b chooses another build; -f needs no server ----
fresh_chip
upd -U -t RECOVER -s "$LPC_PTY" -u "$URL" -b 7001
expect_rc 0
expect_out_line "Recovering firmware with build: 7001"
lpc_stop
expect_flash

fresh_chip
upd -U -t RECOVER -s "$LPC_PTY" -u "$NO_SERVER" -f "$cat/builds/7000.bird"
expect_rc 0
expect_out_line "Recovering from Birdfile: $cat/builds/7000.bird"
lpc_stop
expect_flash

# ---- Failures ----
make_recovery "$US_TMP/offsets.bird" 7002 3.0.2 --serial-offsets serial=0x200
fresh_chip
upd -U -t RECOVER -s "$LPC_PTY" -u "$NO_SERVER" -f "$US_TMP/offsets.bird"
expect_rc 1
expect_err_line "Updater does not support offline recovery"

lpc_start unknown --id 1,2,3,5
upd -U -t RECOVER -s "$LPC_PTY" -u "$URL"
expect_rc 1
expect_err_line "Failed to retrieve recovery information from Vexmoran server"

lpc_start silent --fault silent
upd -U -t RECOVER -s "$LPC_PTY" -u "$URL" -f "$cat/builds/7000.bird" -d "$SERIAL"
expect_rc 1
expect_err_line "Could not get Device Identifier"

# The echo switch after programming fails: the chip was never told to start.
fresh_chip --fault echo-refused
upd -U -t RECOVER -s "$LPC_PTY" -u "$URL"
expect_rc 1
expect_err_line "The firmware was written but not started: power-cycle the module to start it"
grep -q '^Recovery Error transfering data to device ==> \[' "$ERR" || fail "$CASE: no Part message"
grep -qx 'G 0 T' "$LPC_LOG" && fail "$CASE: the chip was started anyway"
lpc_stop
expect_flash

# A flash bit that will not program: the comparison after the copy finds it.
fresh_chip --fault stuck-bit=0x3004:2
upd -U -t RECOVER -s "$LPC_PTY" -u "$URL"
expect_rc 1
grep -q '^Flash at 0x00003000 does not hold what was written \[COMPARE_ERROR\]' "$ERR" ||
  fail "$CASE: no verification failure in: $(cat "$ERR")"
grep -qx 'G 0 T' "$LPC_LOG" && fail "$CASE: the chip was started anyway"

# ---- A trusted key installed: the image must be signed ----
# Refused before anything is erased or written; once signed, it is recovered.
"$BIRDTOOL" keygen "$US_TMP/vendor" >/dev/null
mkdir -p "$STORE/keys"
cp "$US_TMP/vendor.pub" "$STORE/keys/"
fresh_chip
upd -U -t RECOVER -s "$LPC_PTY" -u "$NO_SERVER" -f "$cat/builds/7000.bird"
expect_rc 1
expect_err_line "Refusing firmware $cat/builds/7000.bird: it is not signed (no 7000.bird.minisig)"
lpc_stop
grep -q '^[PEWC] ' "$LPC_LOG" && fail "$CASE: the chip's flash or RAM was touched: $(grep '^[PEWC] ' "$LPC_LOG")"
cmp -s "$LPC_FLASH" "$US_TMP/garbage.flash" || fail "$CASE: the flash changed"
"$BIRDTOOL" sign "$US_TMP/vendor.key" "$cat/builds/7000.bird" >/dev/null
fresh_chip
upd -U -t RECOVER -s "$LPC_PTY" -u "$NO_SERVER" -f "$cat/builds/7000.bird"
expect_rc 0
lpc_stop
expect_flash
rm -rf "$STORE/keys" "$cat/builds/7000.bird.minisig"

# ---- Ports that cannot be used ----
upd -N -s /dev/no-such-port -u "$NO_SERVER"
expect_rc 1
expect_err_line "Serial port /dev/no-such-port not found: check the cable and the port's name"
expect_err_line "Got no response from chip"

fresh_chip
exec {HOLD}<>"$LPC_PTY"
flock -n "$HOLD" || fail "could not lock the port for the busy case"
upd -U -t RECOVER -s "$LPC_PTY" -u "$URL"
expect_rc 1
expect_err_line "Serial port $LPC_PTY is in use by another program: close that program and try again"
exec {HOLD}<&-
grep -q '^?' "$LPC_LOG" && fail "$CASE: the busy port was talked to"

if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  group="$(stat -c %G "$LPC_PTY")"
  chmod 777 "$US_TMP"
  mkdir -p "$US_TMP/nobody" && chmod 777 "$US_TMP/nobody"
  CASE="-N as an unprivileged user"
  RC=0
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$US_TMP/nobody" \
    timeout 60 "$UPDATER" -N -s "$LPC_PTY" -u "$NO_SERVER" -i "$US_TMP/nobody" >"$OUT" 2>"$ERR" || RC=$?
  expect_rc 1
  expect_err_line "Permission denied on serial port $LPC_PTY: add your user to the group '$group' that owns it (sudo usermod -aG $group \$USER), then log in again"
fi

lpc_stop
echo "recovery lpc: ok"

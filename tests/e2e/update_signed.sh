#!/usr/bin/env bash
# Signed firmware, run as a user would against a simulated TCP/IP module and
# the reference update server, with the images signed by the independent
# `minisign` tool. Once a trusted key is installed in the store, an image is
# stored (-G) or written (-U, -f) only when that key signed exactly its bytes
# with a comment naming its model and build; every other image is refused
# with one sentence, exit status 1, nothing stored and no byte sent to the
# module. --allow-unsigned lets one through with a warning. A server that
# offers a signed build lower than the highest the module ran as the latest
# is refused; -b names it explicitly and works.
#
# The module sits in one network namespace, the updater and the update server
# in another: discovery multicast never reaches the machine's interfaces.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ "${1:-}" != "--inside" ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
        echo "SKIP: needs root and iproute2 for network namespaces"
        exit 77
    fi
    if ! command -v minisign >/dev/null; then
        echo "SKIP: needs the minisign tool to sign the images independently"
        exit 77
    fi
    source "$HERE/lib/modsim.sh"
    source "$HERE/lib/netns.sh"
    cleanup() {
        modsim_cleanup
        netns_cleanup
    }
    trap cleanup EXIT
    netns_setup "us$$"
    modsim_start sim ip netns exec "$NS_SIM" "$MODSIM" --listen 198.51.100.2 \
        --discovery-if 198.51.100.2 --state "$MODSIM_DIR/state.json" \
        --module serial=40F5849A,model=17,version=2.9.0,build=4712,reboot-ms=300
    ip netns exec "$NS_HOST" env NS_HOST="$NS_HOST" MODSIM_PID="$MODSIM_PID" \
        MODSIM_STATE="$MODSIM_DIR/state.json" bash "$0" --inside
    echo "update signed: ok"
    exit 0
fi

# ---- Inside the host namespace ----
source "$HERE/lib/catalogue.sh"
SERIAL=40F5849A

expect_err_line() {
    grep -qxF -- "$1" "$ERR" || fail "$CASE: no stderr line [$1] in: $(cat "$ERR")"
}

# The module's counters and flash digest, from the state file it writes on
# SIGUSR1.
module_state() {
    rm -f "$MODSIM_STATE"
    kill -USR1 "$MODSIM_PID"
    local i
    for i in $(seq 1 100); do
        [ -s "$MODSIM_STATE" ] && break
        sleep 0.05
    done
    python3 - "$MODSIM_STATE" "$SERIAL" <<'PY'
import json, sys
m = json.load(open(sys.argv[1]))["modules"][sys.argv[2]]
c = m["counters"]
print(c.get("init", 0), c.get("loader_bytes", 0), m["flash"]["sha256"], m["version"])
PY
}

# The store's images and signatures with their checksums, and what the
# record names as the latest download.
images_state() {
    (cd "$STORE" && find . -name '*.bird*' -type f -print0 | sort -z | xargs -0 -r sha256sum)
    echo "latest download: $(record_value LATEST_DOWNLOAD)"
}


# sign KEY FILE COMMENT: a detached FILE.minisig made by minisign itself.
sign() {
    minisign -S -s "$1" -m "$2" -t "$3" -c "signed by the rig" >/dev/null </dev/null ||
        fail "minisign could not sign $2"
}
# key_id PUBFILE: the key id as minisign prints it.
key_id() { sed -n '1s/.*public key //p' "$1"; }

# Two keys: the vendor's (trusted) and a stranger's.
keys="$US_TMP/keys"
mkdir -p "$keys"
minisign -G -W -p "$keys/vendor.pub" -s "$keys/vendor.key" >/dev/null </dev/null
minisign -G -W -p "$keys/other.pub" -s "$keys/other.key" >/dev/null </dev/null
OTHER_ID="$(key_id "$keys/other.pub")"

cat="$US_TMP/catalogue"
cat_make "$cat"
sign "$keys/vendor.key" "$cat/builds/4800.bird" "model=ThermoLog6 build=4800"
sign "$keys/vendor.key" "$cat/builds/4711.bird" "model=ThermoLog6 build=4711"
sign "$keys/other.key" "$cat/builds/4712.bird" "model=ThermoLog6 build=4712"
us_start --catalogue "$cat" --http-port 0
url="${US_HTTP#http://}"
await_version $SERIAL 2.9.0

# ---- No key installed: everything as before ----
upd -G -d $SERIAL -b 4712 -u "$url"
expect_rc 0
[ ! -e "$STORE/$SERIAL/4712.bird.minisig" ] || fail "$CASE: a signature was fetched with no key installed"
[ -z "$(record_value HIGHEST_SIGNED_BUILD)" ] || fail "$CASE: a signed build was recorded"
rm -rf "$STORE/$SERIAL"

mkdir -p "$STORE/keys"
cp "$keys/vendor.pub" "$STORE/keys/"
initial="$(module_state)"
read -r init0 loader0 flash0 _ <<<"$initial"

# ---- Refusals: one sentence, exit 1, nothing stored, nothing sent ----
# A build the server has signed by an unknown key.
before="$(images_state)"
upd -G -d $SERIAL -b 4712 -u "$url"
expect_rc 1
expect_err_line "Refusing firmware build 4712: it is signed by key $OTHER_ID, which is not a trusted key"
expect_eq "$CASE: the stored images" "$before" "$(images_state)"

# -f files beside their signatures: none, another key, one byte changed,
# another build, another model.
fw="$US_TMP/fw.bird"
refuse_file() { # reason
    upd -U -d $SERIAL -f "$fw" -u "$url"
    expect_rc 1
    expect_err_line "Refusing firmware $fw: $1"
    [ "$(grep -c . "$ERR")" -eq 1 ] || fail "$CASE: more than one sentence: $(cat "$ERR")"
}
cp "$cat/builds/4800.bird" "$fw"
rm -f "$fw.minisig"
refuse_file "it is not signed (no fw.bird.minisig)"
sign "$keys/other.key" "$fw" "model=ThermoLog6 build=4800"
refuse_file "it is signed by key $OTHER_ID, which is not a trusted key"
sign "$keys/vendor.key" "$fw" "model=ThermoLog6 build=4800"
# The second byte of the format version: the file still loads.
printf '\x02' | dd of="$fw" bs=1 seek=5 conv=notrunc status=none
refuse_file "its signature by key $(key_id "$keys/vendor.pub") does not match the file"
cp "$cat/builds/4800.bird" "$fw"
sign "$keys/vendor.key" "$fw" "model=ThermoLog6 build=4711"
refuse_file "its signature is for model ThermoLog6 build 4711, not model ThermoLog6 build 4800"
sign "$keys/vendor.key" "$fw" "model=HubPro8 build=4800"
refuse_file "its signature is for model HubPro8 build 4800, not model ThermoLog6 build 4800"

# A stored build changed after it was stored and checked.
upd -G -d $SERIAL -b 4800 -u "$url"
expect_rc 0
[ -s "$STORE/$SERIAL/4800.bird.minisig" ] || fail "$CASE: the signature was not stored beside the file"
cmp -s "$STORE/$SERIAL/4800.bird.minisig" "$cat/builds/4800.bird.minisig" ||
    fail "$CASE: the stored signature is not the server's"
cp "$STORE/$SERIAL/4800.bird" "$US_TMP/4800.good"
printf '\x02' | dd of="$STORE/$SERIAL/4800.bird" bs=1 seek=5 conv=notrunc status=none
upd -U -d $SERIAL -b 4800 -u "$url"
expect_rc 1
expect_err_line "Refusing firmware build 4800: its signature by key $(key_id "$keys/vendor.pub") does not match the file"
cp "$US_TMP/4800.good" "$STORE/$SERIAL/4800.bird"

read -r init1 loader1 flash1 _ <<<"$(module_state)"
expect_eq "upgrade requests after the refusals" "$init0 $loader0" "$init1 $loader1"
expect_eq "flash after the refusals" "$flash0" "$flash1"

# ---- --allow-unsigned: through, with a warning ----
cp "$cat/builds/4712.bird" "$fw"
rm -f "$fw.minisig"
upd -U -d $SERIAL -f "$fw" -u "$url" --allow-unsigned
expect_rc 0
expect_err_line "Warning: firmware $fw: it is not signed (no fw.bird.minisig); using it because of --allow-unsigned"
await_version $SERIAL 2.9.0
[ -z "$(record_value HIGHEST_SIGNED_BUILD)" ] || fail "$CASE: an unsigned build was recorded as signed"

# ---- A signed build installs, and is remembered ----
upd -U -d $SERIAL -u "$url"
expect_rc 0
expect_out_line "Updating firmware with build: 4800"
await_version $SERIAL 2.10.12
expect_eq "$CASE: highest signed build" 4800 "$(record_value HIGHEST_SIGNED_BUILD)"

# ---- Rollback: the server offers an older signed build as the latest ----
us_stop
sed -i "s/^$SERIAL .*/& builds=4711/" "$cat/modules.txt"
us_start --catalogue "$cat" --http-port 0
url="${US_HTTP#http://}"
rollback="Refusing build 4711 as the latest for module [$SERIAL]: it is lower than build 4800, the highest it has run from a signed image (name the build with -b to go back)"
before="$(images_state)"
upd -G -d $SERIAL -u "$url"
expect_rc 1
expect_err_line "$rollback"
expect_eq "$CASE: the stored images" "$before" "$(images_state)"
upd -G -d $SERIAL -b 4711 -u "$url"
expect_rc 0
upd -U -d $SERIAL -u "$url"
expect_rc 1
expect_err_line "$rollback"
upd -U -d $SERIAL -b 4711 -u "$url"
expect_rc 0
await_version $SERIAL 2.10.3
expect_eq "$CASE: highest signed build" 4800 "$(record_value HIGHEST_SIGNED_BUILD)"
us_stop

#!/usr/bin/env bash
# The fault matrix of the update road, the store's cells: its disk is full (a
# small tmpfs mounted for the rig) or it is read-only (a read-only bind
# mount; as root a mode bit would stop nothing). Downloads (-G) and updates
# (-U) end with a message that names the cause, status 1, the module's record
# unchanged and no partial file in the store; once the fault is gone the same
# command succeeds. Needs root; every mount is undone when the rig ends, also
# on failure. Everything stays on 127.0.0.1.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root to mount"
  exit 0
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib/catalogue.sh"

MOUNTS=()
_store_cleanup() {
  local i
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do umount -l "${MOUNTS[$i]}" 2>/dev/null || true; done
  _us_cleanup
}
trap _store_cleanup EXIT
mount_on() { # DIR MOUNT-ARGS...
  local dir="$1"
  shift
  mount "$@" "$dir" || fail "mount $* $dir"
  MOUNTS+=("$dir")
}
unmount() {
  umount "$1" || fail "umount $1"
  unset 'MOUNTS[${#MOUNTS[@]}-1]'
}
expect_line_err() {
  grep -qxF -- "$1" "$ERR" || fail "$CASE: no stderr line [$1] in: $(cat "$ERR")"
}
no_partial_files() {
  [ -z "$(find "$STORE" -name '.*.tmp' 2>/dev/null)" ] || fail "$CASE: a partial file stayed: $(find "$STORE" -name '.*.tmp')"
  [ -z "$(find "$STORE" -name '*.lock' 2>/dev/null)" ] || fail "$CASE: a lock file stayed"
}

cat="$US_TMP/catalogue"
cat_make "$cat"
us_start --catalogue "$cat"
url="${US_HTTP#http://}/cgi/u"
RECORD=("CREATED_TIME=Tue Dec  9 16:21:00 2025" "LATEST_DOWNLOAD=4711.bird"
  "UPDATED_TIME=Tue Dec  9 16:21:07 2025")
lay_record() {
  mkdir -p "$STORE/40F5849A"
  printf '%s\n' "${RECORD[@]}" >"$STORE/40F5849A/.settings"
}
expect_record_unchanged() {
  [ "$(cat "$STORE/40F5849A/.settings")" = "$(printf '%s\n' "${RECORD[@]}")" ] ||
    fail "$CASE: the record changed: $(cat "$STORE/40F5849A/.settings")"
}

# --- The disk fills up while the build is written: room for the lock and
# the record, not for the file.
mkdir -p "$STORE_ROOT"
mount_on "$STORE_ROOT" -t tmpfs -o size=16k tmpfs
lay_record
upd -G -d 40F5849A -b 4800 -u "$url"
expect_rc 1
expect_line_err "Failed to write file with 6"
expect_line_err "Could not store build 4800 for module [40F5849A]: the disk is full (No space left on device)"
expect_record_unchanged
[ ! -e "$STORE/40F5849A/4800.bird" ] || fail "$CASE: a build file was stored"
no_partial_files

# --- The disk is full from the start: refused before anything is asked.
dd if=/dev/zero of="$STORE_ROOT/filler" bs=4k 2>/dev/null || true
upd -G -d 40F5849A -b 4800 -u "$url"
expect_rc 1
expect_line_err "Cannot work on Module [40F5849A]: the disk of the store $STORE is full (No space left on device)"
expect_record_unchanged
no_partial_files
upd -U -d 40F5849A -f "$cat/builds/4800.bird"
expect_rc 1
expect_line_err "Cannot work on Module [40F5849A]: the disk of the store $STORE is full (No space left on device)"
grep -q '^Transferring' "$OUT" && fail "$CASE: a transfer began"
expect_record_unchanged

# The fault gone (the same store on a disk with room): the download works.
saved="$US_TMP/saved"
cp -a "$STORE_ROOT" "$saved"
unmount "$STORE_ROOT"
rm -rf "$STORE_ROOT"
cp -a "$saved" "$STORE_ROOT"
rm -f "$STORE_ROOT/filler"
upd -G -d 40F5849A -b 4800 -u "$url"
expect_rc 0
cmp -s "$cat/builds/4800.bird" "$STORE/40F5849A/4800.bird" || fail "$CASE: the build was not stored"
[ "$(record_value LATEST_DOWNLOAD)" = 4800.bird ] || fail "$CASE: LATEST_DOWNLOAD not recorded"
no_partial_files

# --- A read-only store.
lay_record
rm -f "$STORE/40F5849A/4800.bird"
before="$(store_state)"
mount_on "$STORE_ROOT" --bind "$STORE_ROOT"
mount -o remount,bind,ro "$STORE_ROOT" || fail "could not make the bind mount read-only"
upd -G -d 40F5849A -b 4800 -u "$url"
expect_rc 1
expect_line_err "Cannot work on Module [40F5849A]: the store $STORE is read-only (Read-only file system)"
expect_eq "store after a read-only -G" "$before" "$(store_state)"
upd -U -d 40F5849A -f "$cat/builds/4800.bird"
expect_rc 1
expect_line_err "Cannot work on Module [40F5849A]: the store $STORE is read-only (Read-only file system)"
expect_eq "store after a read-only -U" "$before" "$(store_state)"
unmount "$STORE_ROOT"
upd -G -d 40F5849A -b 4800 -u "$url"
expect_rc 0
[ "$(record_value LATEST_DOWNLOAD)" = 4800.bird ] || fail "$CASE: LATEST_DOWNLOAD not recorded"
no_partial_files

us_stop
echo "faults_store: all checks passed"

#!/usr/bin/env bash
# --json with -B and -L against the reference update server and the local
# store: standard output holds one JSON document and nothing else, with the
# facts of the table the same command line prints without --json (builds
# newest first); messages go to standard error; an empty list is an empty
# array; the exit status is the table's. Without --json the table is unchanged.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/catalogue.sh"
CHECK="$QX_SOURCE_DIR/tests/e2e/lib/json_tables.py"

cat="$US_TMP/catalogue"
cat_make "$cat"
us_start --catalogue "$cat" --http-port 0 --path /cgi/u
url="${US_HTTP#http://}/cgi/u"
TABLE="$US_TMP/table"

# same_facts KIND ARGS...: the command line with and without --json.
same_facts() {
  local kind="$1" serial="$2"
  shift 2
  upd "$@"
  expect_rc 0
  cp "$OUT" "$TABLE"
  upd "$@" --json
  expect_rc 0
  grep -q '^Updater (Version: ' "$ERR" || fail "$CASE: the version line is not on stderr"
  python3 "$CHECK" "$kind" "$TABLE" "$OUT" "$serial" || fail "$CASE: the document differs from the table"
}

# -B: three builds, newest version first.
same_facts builds 40F5849A -B -d 40F5849A -u "$url"
expect_eq "-B --json order" "4800 4711 4712" \
  "$(python3 -c 'import json,sys; print(*[b["build"] for b in json.load(open(sys.argv[1]))["builds"]])' "$OUT")"
# A module the server does not know: an empty list, the error on stderr.
same_facts builds 0BADF00D -B -d 0BADF00D -u "$url"
grep -q "Failed to retrieve builds for 0BADF00D" "$ERR" || fail "$CASE: no error on stderr"

# -L: fetch two builds into the store, then list it.
upd -G -d 40F5849A -b 4711 -u "$url"
expect_rc 0
upd -G -d 40F5849A -u "$url"
expect_rc 0
same_facts builds 40F5849A -L -d 40F5849A
expect_eq "-L --json" '[["4800", "2.10.12"], ["4711", "2.10.3"]]' \
  "$(python3 -c 'import json,sys; print(json.dumps([[b["build"], b["version"]] for b in json.load(open(sys.argv[1]))["builds"]]))' "$OUT")"
same_facts builds 0000ABCD -L -d 0000ABCD

# --json changes nothing else: a command line without it prints the table.
upd -L -d 40F5849A
expect_rc 0
expect_out "Build List for device [40F5849A]:\n\nBuild          \tVersion        \n4800           \t2.10.12        \n4711           \t2.10.3         "
# An abbreviation of it is not it, nor silently dropped: the command line is refused.
upd -L -d 40F5849A --js
expect_rc 1
grep -qxF "Unknown option: [--js]" "$ERR" || fail "$CASE: no unknown-option error: $(cat "$ERR")"
grep -q "Build List" "$OUT" && fail "$CASE: a table was printed"
# Without a serial number: the table's error and status.
upd -B --json -u "$url"
expect_rc 1
[ ! -s "$OUT" ] || fail "$CASE: stdout is not empty: $(cat "$OUT")"

echo "json_output: all checks passed"

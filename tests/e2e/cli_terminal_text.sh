#!/usr/bin/env bash
# Text from outside reaches the terminal escaped, never raw: the version of a
# stored BIRD file, and the build list, token and failure cause of an update
# server whose answers hold escape sequences (the reference server on
# 127.0.0.1 with its control-text fault).
. "$(dirname "$0")/lib/cli_common.bash"

BIRDTOOL="$QX_BUILD_DIR/tools/birdtool/birdtool"
[ -x "$BIRDTOOL" ] || { echo "missing $BIRDTOOL" >&2; exit 1; }
# No proxy may carry a request away from this machine.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

SERVER_PID=""
trap '[ -z "$SERVER_PID" ] || kill "$SERVER_PID" 2>/dev/null; rm -rf "$WORK"' EXIT

ROOT="$WORK/root"

# Neither stream holds a control byte other than the line feeds and tabs of
# the program's own formats.
expect_no_raw_controls() {
    if LC_ALL=C grep -q $'[\x01-\x08\x0b-\x1f\x7f]' "$OUT" "$ERR"; then
        fail "$CASE: a control byte reached the terminal"
        LC_ALL=C cat -v "$OUT" "$ERR" | sed 's/^/  | /' >&2
    fi
}

# A BIRD file in the store whose version field clears the screen.
mkdir -p "$ROOT/updater/40F5849A"
"$BIRDTOOL" create -o "$ROOT/updater/40F5849A/4711.bird" \
    --info $'build=4711,version=2.1\e[2J,model=ThermoLog6' \
    --loader addr=0x0,size=2K --firmware addr=0x8000,size=4K >/dev/null ||
    fail "birdtool could not make the BIRD file"
run -L -d 40F5849A -i "$ROOT"
expect_rc 0
expect_stdout_line $'4711           \t2.1\\x1b[2J     '
expect_no_raw_controls

# The reference update server, with every text line of its answers ending
# in a sequence that would retitle the terminal.
US_BIN="$QX_BUILD_DIR/tools/update-server/update-server"
CATALOGUE="$WORK/catalogue"
mkdir -p "$CATALOGUE/builds"
for build in 4711:2.1.0 4712:2.2.0; do
    "$BIRDTOOL" create -o "$CATALOGUE/builds/${build%%:*}.bird" \
        --info "build=${build%%:*},version=${build#*:},model=ThermoLog6" \
        --loader addr=0x0,size=2K --firmware addr=0x8000,size=4K >/dev/null ||
        fail "birdtool could not make build ${build%%:*}"
done
echo "40F5849A model=17 fp=1,2,3,4 features=logging" >"$CATALOGUE/modules.txt"
mkfifo "$WORK/server.out"
"$US_BIN" --catalogue "$CATALOGUE" --http-port 0 --jwt-key k --fault control-text \
    >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
exec {SERVER_FD}<"$WORK/server.out"
read -r -t 10 -u "$SERVER_FD" LINE || { fail "the update server did not start"; finish; }
URL="${LINE#listening http }/cgi/u"

run -B -d 40F5849A -u "$URL" -i "$ROOT"
expect_rc 0
# The version ends at the escape's ';' (the build list's separator).
expect_stdout_line $'4711           \t2.1.0\\x1b]0    '
expect_stdout_line $'4712           \t2.2.0\\x1b]0    '
expect_no_raw_controls

run -J -d 40F5849A -u "$URL" -i "$ROOT"
expect_rc 0
grep -qE '^eyJ[A-Za-z0-9_.-]+\\x1b\]0;owned\\x07$' "$OUT" ||
    fail "$CASE: no escaped token in: $(LC_ALL=C cat -v "$OUT")"
expect_no_raw_controls

# The server's own words in the cause of a failure.
run -G -d 12345678 -u "$URL" -i "$ROOT"
expect_rc 1
expect_stderr_line 'Cause: the server answered "error unknown serial 12345678\x1b]0;owned\x07" instead of "ok"'
expect_no_raw_controls

finish

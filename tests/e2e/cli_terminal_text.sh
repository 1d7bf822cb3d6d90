#!/usr/bin/env bash
# Text from outside reaches the terminal escaped, never raw: the version of a
# stored BIRD file, and the build list, token and failure cause of an update
# server whose answers hold escape sequences. The server is a small stand-in
# on 127.0.0.1 that answers every query with such text.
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

# The stand-in server: "ok" and escape sequences for the ping, the build list
# and the token; an answer that is all escape sequences for anything else.
SERVER='
import http.server
ANSWERS = {
    "hi": "ok\n",
    "builds": "ok\n4711;2.1.0\x1b[2J\n4712;\x07\x1b[31m\n",
    "ent_jwt": "ok\neyJh.eyJz.\x1b]0;owned\x07sig\n",
}
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        query = self.path.partition("?")[2]
        fields = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        body = ANSWERS.get(fields.get("op"), "\x1b[2J\x1b]0;owned\x07\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
'
mkfifo "$WORK/server.out"
python3 -c "$SERVER" >"$WORK/server.out" &
SERVER_PID=$!
exec {SERVER_FD}<"$WORK/server.out"
read -r -t 10 -u "$SERVER_FD" PORT || { fail "the stand-in server did not start"; finish; }
URL="127.0.0.1:$PORT/cgi/u"

run -B -d 40F5849A -u "$URL" -i "$ROOT"
expect_rc 0
expect_stdout_line $'4711           \t2.1.0\\x1b[2J   '
expect_stdout_line $'4712           \t\\x07\\x1b[31m   '
expect_no_raw_controls

run -J -d 40F5849A -u "$URL" -i "$ROOT"
expect_rc 0
expect_stdout_line 'eyJh.eyJz.\x1b]0;owned\x07sig'
expect_no_raw_controls

# The server's own words in the cause of a failure.
run -G -d 40F5849A -u "$URL" -i "$ROOT"
expect_rc 1
expect_stderr_line 'Cause: the server answered "\x1b[2J\x1b]0;owned\x07" instead of "ok"'
expect_no_raw_controls

finish

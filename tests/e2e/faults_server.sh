#!/usr/bin/env bash
# The fault matrix of the update road, the server's cells, for a download
# (-G): the server is down, stops answering, redirects, answers "ok" with
# nothing, presents a certificate for another host, sends a file that does
# not decode. Every cell ends with status 1 and a "Cause:" line that names
# the fault, the module's record unchanged and no partial file in the store;
# with the fault gone the same command succeeds. Everything stays on
# 127.0.0.1.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/catalogue.sh"

cat="$US_TMP/catalogue"
cat_make "$cat"
pki="$US_TMP/pki"
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Fault rig CA" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=elsewhere" -keyout "$pki/elsewhere.key" \
  -out "$pki/elsewhere.csr" 2>/dev/null
printf 'subjectAltName=DNS:elsewhere.invalid\n' >"$pki/elsewhere.cnf"
openssl x509 -req -in "$pki/elsewhere.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
  -CAcreateserial -days 2 -extfile "$pki/elsewhere.cnf" -out "$pki/elsewhere.pem" 2>/dev/null

mkdir -p "$STORE/40F5849A"
printf '%s\n' "CREATED_TIME=Tue Dec  9 16:21:00 2025" "LATEST_DOWNLOAD=4711.bird" \
  "UPDATED_TIME=Tue Dec  9 16:21:07 2025" >"$STORE/40F5849A/.settings"
before="$(store_state)"

expect_lines_err() { # LINES...: these whole lines of stderr, in this order
  local wanted
  for wanted in "$@"; do
    grep -qxF -- "$wanted" "$ERR" || fail "$CASE: no stderr line [$wanted] in:
$(cat "$ERR")"
  done
}
# cell "SERVER ARGS" URL-SCHEME "ENV" LINES...: one failing download.
cell() {
  local server="$1" scheme="$2" envs="$3" url
  shift 3
  if [ -n "$server" ]; then
    # shellcheck disable=SC2086
    us_start --catalogue "$cat" $server
    if [ "$scheme" = https ]; then
      url="https://localhost:${US_HTTPS##*:}/cgi/u"
    else
      url="${US_HTTP#http://}/cgi/u"
    fi
  else
    url="127.0.0.1:1/cgi/u"
  fi
  CASE="[$server] -G"
  RC=0
  # shellcheck disable=SC2086
  env $envs timeout 60 "$UPDATER" -G -d 40F5849A -b 4800 -u "$url" -i "$STORE_ROOT" \
    >"$OUT" 2>"$ERR" || RC=$?
  [ -z "$server" ] || us_stop
  expect_rc 1
  expect_lines_err "${@//@URL@/$url}"
  expect_eq "$CASE: store" "$before" "$(store_state)"
  [ -z "$(find "$STORE" -name '.*.tmp' -o -name '*.lock')" ] || fail "$CASE: a partial or lock file stayed"
}

# Down: nobody listens.
cell "" http "" "Server request failed for @URL@" \
  "Cause: the server is not reachable (nobody answers at its address)"
# Stops answering while the file is asked for (given up after the stall time).
cell "--fault slow=forever --fault-op bird" http "QX_HTTP_STALL_SECONDS=1" \
  "Download failed" "Cause: the server stopped answering" "Failed to retrieve a valid BIRD file"
# Redirects.
cell "--fault redirect" http "" "Server request failed for @URL@" \
  "Cause: the server redirected the request elsewhere (status 302), which is not followed"
# "ok" and nothing else where the file should be.
cell "--fault ok-only --fault-op bird" http "" "Failed to retrieve a valid BIRD file" \
  'Cause: the server answered "ok" without a file'
# A certificate from a trusted authority, for another host.
cell "--https-port 0 --cert $pki/elsewhere.pem --key $pki/elsewhere.key" https \
  "SSL_CERT_FILE=$pki/ca.pem" "Server request failed for @URL@" \
  "Cause: the server's certificate is for another host"
# A file that does not decode.
cell "--fault bad-base64 --fault-op bird" http "" "Failed to retrieve a valid BIRD file" \
  "Cause: the server's file does not decode (bad Base64)"

# The faults gone: the same download succeeds.
us_start --catalogue "$cat"
upd -G -d 40F5849A -b 4800 -u "${US_HTTP#http://}/cgi/u"
us_stop
expect_rc 0
cmp -s "$cat/builds/4800.bird" "$STORE/40F5849A/4800.bird" || fail "the build was not stored"
[ "$(record_value LATEST_DOWNLOAD)" = 4800.bird ] || fail "LATEST_DOWNLOAD not recorded"

echo "faults_server: all checks passed"

# Helpers for rigs that run the simulated LPC17xx ROM boot loader (lpcsim) on
# a pseudo-terminal. Source after catalogue.sh (it uses US_TMP and fail).

LPCSIM="$QX_BUILD_DIR/tools/lpcsim/lpcsim"
[ -x "$LPCSIM" ] || fail "missing $LPCSIM"

LPC_PID=""
LPC_PTY=""
_lpc_prior_cleanup="$(trap -p EXIT | sed -E "s/^trap -- '(.*)' EXIT$/\1/")"
_lpc_cleanup() {
  if [ -n "$LPC_PID" ]; then kill -KILL "$LPC_PID" 2>/dev/null || true; fi
  eval "$_lpc_prior_cleanup"
}
trap _lpc_cleanup EXIT

# lpc_start NAME ARGS...: starts a simulated chip with its state in
# $US_TMP/NAME.flash and its transcript in $US_TMP/NAME.log; sets LPC_PTY,
# LPC_FLASH and LPC_LOG. A running chip is stopped first.
lpc_start() {
  local name="$1" line
  shift
  lpc_stop
  LPC_FLASH="$US_TMP/$name.flash"
  LPC_LOG="$US_TMP/$name.log"
  rm -f "$US_TMP/$name.out" "$LPC_LOG"
  mkfifo "$US_TMP/$name.out"
  "$LPCSIM" --state "$LPC_FLASH" --log "$LPC_LOG" "$@" >"$US_TMP/$name.out" 2>"$US_TMP/$name.err" &
  LPC_PID=$!
  exec {LPC_FD}<"$US_TMP/$name.out"
  LPC_PTY=""
  while read -r -t 10 -u "$LPC_FD" line; do
    case "$line" in
      "pty "*) LPC_PTY="${line#pty }" ;;
      ready) break ;;
    esac
  done
  [ -n "$LPC_PTY" ] || fail "lpcsim did not start: $(cat "$US_TMP/$name.err")"
}

# lpc_stop: ends the simulated chip; its state file is written on the way out.
lpc_stop() {
  if [ -n "$LPC_PID" ]; then
    kill -TERM "$LPC_PID" 2>/dev/null || true
    wait "$LPC_PID" 2>/dev/null || true
    LPC_PID=""
    exec {LPC_FD}<&-
  fi
}

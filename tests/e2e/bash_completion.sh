#!/usr/bin/env bash
# The bash completion of Updater, called as bash calls it: options, the
# transports after -t, serial ports after -s, the store's serial numbers after
# -d and -r (from -i's directory when given, else ~/.vexmoran), BIRD files
# after -f.
set -uo pipefail
: "${QX_SOURCE_DIR:?}"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/completion.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
FAILURES=0
fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }

source "$QX_SOURCE_DIR/dist/bash-completion/Updater"
complete -p Updater >/dev/null 2>&1 || fail "no completion registered for Updater"

# expect "EXPECTED WORDS" WORD...: completes the last word of the line.
expect() {
    local wanted="$1"
    shift
    COMP_WORDS=(Updater "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _qx_updater 2>/dev/null
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
    wanted=$(tr ' ' '\n' <<<"$wanted" | sed '/^$/d' | sort | tr '\n' ' ')
    [ "$got" == "$wanted" ] || fail "Updater $*<TAB>: got [$got], expected [$wanted]"
}

# Options.
expect "--help --http --https" --h
expect "-OVERRIDE" -O
expect "--json" -D --j
expect "--allow-unsigned" -U --a
all=$(COMP_WORDS=(Updater -); COMP_CWORD=1; _qx_updater; printf '%s ' "${COMPREPLY[@]}")
for option in -D -B -L -G -U -N -J -d -r -t -b -f -s -o -i -u --http --https --json --allow-unsigned -X -h; do
    [[ " $all " == *" $option "* ]] || fail "option $option is not offered"
done

# Transports.
expect "USB TCPIP RECOVER" -D -t ""
expect "TCPIP" -D -t T

# Serial ports: those of this machine, and USB for the i.MX downloader.
ports="USB"
for port in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/ttyAMA* /dev/serial/by-id/*; do
    [ -e "$port" ] && ports="$ports $port"
done
expect "$ports" -N -s ""
expect "USB" -U -t RECOVER -s U

# Serial numbers of the store: module directories only.
store="$WORK/root/updater"
mkdir -p "$store/40F5849A" "$store/0000ABCD" "$store/DEADDEAD" "$store/notes" "$store/12345"
touch "$store/4711ABCD"
expect "40F5849A 0000ABCD DEADDEAD" -i "$WORK/root" -U -d ""
expect "40F5849A" -i "$WORK/root" -B -d 4
expect "0000ABCD" -L -i "$WORK/root" -r 0
# Without -i: the home directory's store.
mkdir -p "$WORK/home/.vexmoran/updater/2181F0EE"
HOME="$WORK/home" expect "2181F0EE" -U -d ""
HOME="$WORK/empty" expect "" -U -d ""

# BIRD files (and directories, to walk into) after -f.
mkdir -p "$WORK/fw/sub"
touch "$WORK/fw/a.bird" "$WORK/fw/b.bird" "$WORK/fw/notes.txt"
expect "$WORK/fw/a.bird $WORK/fw/b.bird $WORK/fw/sub" -U -d 40F5849A -f "$WORK/fw/"

# A value that takes free text gets no completion.
expect "" -U -b ""

[ "$FAILURES" -eq 0 ] || { echo "bash_completion: $FAILURES failures" >&2; exit 1; }
echo "bash_completion: all checks passed"

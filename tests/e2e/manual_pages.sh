#!/usr/bin/env bash
# Every program that is installed has a manual page that the manual-page
# linter (man --warnings) accepts, with the sections a user looks for, and
# that mentions every option its --help shows.
set -uo pipefail
: "${QX_BUILD_DIR:?}" "${QX_SOURCE_DIR:?}"
MAN_DIR="$QX_SOURCE_DIR/dist/man"
FAILURES=0
fail() { echo "FAIL: $*" >&2; FAILURES=$((FAILURES + 1)); }

# The installed programs, as the install rules name them, with the command
# line that shows each one's whole help.
declare -A HELP=(
    [Updater]="$QX_BUILD_DIR/app/Updater -X 1 -h"
    [birdtool]="$QX_BUILD_DIR/tools/birdtool/birdtool --help"
    [qxinfo]="$QX_BUILD_DIR/tools/qxinfo/qxinfo --help"
    [qxshare]="$QX_BUILD_DIR/tools/qxshare/qxshare --help"
    [modsim]="$QX_BUILD_DIR/tools/modsim/modsim --help"
    [lpcsim]="$QX_BUILD_DIR/tools/lpcsim/lpcsim --help"
    [sdpsim]="$QX_BUILD_DIR/tools/sdpsim/sdpsim --help"
    [update-server]="$QX_BUILD_DIR/tools/update-server/update-server --help"
)

installed=$(sed -n 's/^set(qx_\(programs\|simulators\) \(.*\))$/\2/p' "$QX_SOURCE_DIR/dist/CMakeLists.txt")
[ -n "$installed" ] || fail "no program list in dist/CMakeLists.txt"
for program in $installed; do
    help=${HELP[$program]:-}
    [ -n "$help" ] || { fail "$program: this test does not know how to show its help"; continue; }
    binary=${help%% *}
    if [ ! -x "$binary" ]; then
        # A program of the list that this tree does not build has no page
        # to check (the install rules skip it too).
        continue
    fi
    page="$MAN_DIR/$program.1"
    [ -f "$page" ] || { fail "$program: no manual page $page"; continue; }

    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$program: the linter warns: $warnings"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES; do
        grep -qx "\.SH \"\?$section\"\?" "$page" || fail "$program: no section $section"
    done
    # Some programs show their usage with a failure status.
    # shellcheck disable=SC2086
    { $help 2>&1 || true; } | python3 "$QX_SOURCE_DIR/tests/e2e/lib/man_options.py" "$page" ||
        fail "$program: the page lacks options of its help"
done

[ "$FAILURES" -eq 0 ] || { echo "manual_pages: $FAILURES failures" >&2; exit 1; }
echo "manual_pages: all checks passed"

# Helpers for the fault-matrix rigs of the update road. Source after
# lib/update_rig.sh. A rig lists its cells in CELLS, one "SERIAL|FAULT|OPTIONS"
# each: FAULT is either simulator options ("--fault ignore:init@*") or, when
# it begins with ",", keys added to the module's own specification
# (",load-drop=600000"); OPTIONS are extra Updater options for that cell.
#
#   matrix_sim_args faulty|healthy FLAG TEMPLATE FIRST
#                         SIM_ARGS+=: FLAG ("--module" or "--sub") and
#                         TEMPLATE per cell, @SERIAL@ and @N@ (FIRST, FIRST+2,
#                         ...) filled in, with the cell's fault when faulty
#   matrix_records        an old record for every cell's module
#   failing_cell SERIAL "UPDATER ARGS" STDERR-LINES...
#                         -U -d SERIAL ARGS: status 1, these lines in order,
#                         the store unchanged, no "Update time"
#   failing_cells_at_once "SERIAL|UPDATER ARGS|STDERR LINE|..."...
#                         the same for several cells, their Updaters run side
#                         by side (each on its own module); the store is
#                         compared before and after them all
#   matrix_rerun SIM BIRD "UPDATER ARGS"
#                         with the faults gone: every cell's update succeeds,
#                         is recorded, and the flash holds the image; no
#                         temporary or lock file is left in the store. With
#                         MATRIX_AT_ONCE=1 the updates run side by side.
#   upd_at_once "SERIAL|UPDATER ARGS"...
#                         -U -d SERIAL ARGS for each, side by side; then
#                         take_run SERIAL sets OUT, ERR, RC and CASE to what
#                         that run did

matrix_sim_args() {
    local mode="$1" flag="$2" template="$3" n="$4" cell serial fault spec
    for cell in "${CELLS[@]}"; do
        IFS='|' read -r serial fault _ <<<"$cell"
        spec="${template//@SERIAL@/$serial}"
        spec="${spec//@N@/$n}"
        n=$((n + 2))
        if [ "$mode" = faulty ] && [ "${fault:0:1}" = , ]; then
            SIM_ARGS+=("$flag" "$spec$fault")
        elif [ "$mode" = faulty ]; then
            # shellcheck disable=SC2206
            SIM_ARGS+=("$flag" "$spec" $fault)
        else
            SIM_ARGS+=("$flag" "$spec")
        fi
    done
}

matrix_records() {
    local cell serial
    for cell in "${CELLS[@]}"; do
        IFS='|' read -r serial _ _ <<<"$cell"
        mkdir -p "$STORE/$serial"
        printf '%s\n' "CREATED_TIME=Tue Dec  9 16:21:00 2025" \
            "LAST_TRANSFER_DATE=Tue Dec  9 16:21:07 2025" "LATEST_TRANSFER=old.bird" \
            "UPDATED_TIME=Tue Dec  9 16:21:07 2025" >"$STORE/$serial/.settings"
    done
}

failing_cell() {
    local serial="$1" args="$2" before
    shift 2
    before=$(store_snapshot)
    # shellcheck disable=SC2086
    upd -U -d "$serial" $args
    cell_failed "$@"
    [ "$(store_snapshot)" = "$before" ] || bad "the store changed"
}

failing_cells_at_once() {
    local before cell runs=() parts out="$OUT" err="$ERR"
    before=$(store_snapshot)
    for cell in "$@"; do
        IFS='|' read -r -a parts <<<"$cell"
        runs+=("${parts[0]}|${parts[1]}")
    done
    upd_at_once "${runs[@]}"
    for cell in "$@"; do
        IFS='|' read -r -a parts <<<"$cell"
        take_run "${parts[0]}"
        cell_failed "${parts[@]:2}"
    done
    OUT="$out" ERR="$err"
    [ "$(store_snapshot)" = "$before" ] || bad "the store changed"
}

upd_at_once() {
    local run serial args pids=()
    for run in "$@"; do
        IFS='|' read -r serial args <<<"$run"
        # shellcheck disable=SC2086
        (OUT="$RIG/$serial.out" ERR="$RIG/$serial.err" && upd -U -d "$serial" $args &&
            printf '%s\n%s\n' "$RC" "$CASE" >"$RIG/$serial.rc") &
        pids+=($!)
    done
    wait "${pids[@]}"
}

take_run() {
    OUT="$RIG/$1.out" ERR="$RIG/$1.err"
    { read -r RC && read -r CASE; } <"$RIG/$1.rc"
}

# cell_failed STDERR-LINES...: the run in $RC, $OUT and $ERR failed as a cell
# must.
cell_failed() {
    expect_rc 1
    expect_in_order stderr "$@"
    ! grep -q '^Update time' "$OUT" || bad "Update time shown for a failed update"
}

matrix_rerun() {
    local sim="$1" bird="$2" args="$3" cell serial options runs=()
    for cell in "${CELLS[@]}"; do
        IFS='|' read -r serial _ options <<<"$cell"
        runs+=("$serial|$args $options")
    done
    if [ "${MATRIX_AT_ONCE:-0}" = 1 ]; then
        upd_at_once "${runs[@]}"
    fi
    for cell in "${runs[@]}"; do
        serial="${cell%%|*}"
        if [ "${MATRIX_AT_ONCE:-0}" = 1 ]; then
            take_run "$serial"
        else
            # shellcheck disable=SC2086
            upd -U -d "$serial" ${cell#*|}
        fi
        expect_rc 0
        expect_record_written "$serial" "$(basename "$bird")"
    done
    rig_state "$sim"
    for cell in "${CELLS[@]}"; do
        IFS='|' read -r serial _ _ <<<"$cell"
        expect_flash "$sim" "$serial" "$bird"
    done
    [ -z "$(find "$STORE" -name '.*.tmp' -o -name '*.lock')" ] ||
        bad "temporary or lock files left in the store"
}

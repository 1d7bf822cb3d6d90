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
#   matrix_phase_cells "UPDATER ARGS"
#                         failing_cell for the seven cells of a module that
#                         stops answering at INIT, PREPARE, DATA (plain path),
#                         SUM, WRITE, LOAD and REBOOT (the first seven CELLS, in
#                         that order), each with the outcome that phase must
#                         show on a direct road
#   matrix_rerun SIM BIRD "UPDATER ARGS"
#                         with the faults gone: every cell's update succeeds,
#                         is recorded, and the flash holds the image; no
#                         temporary or lock file is left in the store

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
    expect_rc 1
    expect_in_order stderr "$@"
    [ "$(store_snapshot)" = "$before" ] || bad "the store changed"
    ! grep -q '^Update time' "$OUT" || bad "Update time shown for a failed update"
}

matrix_phase_cells() {
    local args="$1" cell serials=() unchanged="the module's firmware is unchanged"
    local recovery="the module may need recovery (-U -t RECOVER)"
    for cell in "${CELLS[@]:0:7}"; do
        serials+=("${cell%%|*}")
    done
    # INIT: nothing was sent; the module runs what it had.
    failing_cell "${serials[0]}" "$args" "Failed to transfer the loader [18, aErrTimeout]; $unchanged" \
        "Module [${serials[0]}] stopped answering"
    # PREPARE of the firmware (the loader's may pass: the loader phase goes on
    # without its answer).
    failing_cell "${serials[1]}" "$args" "Module [${serials[1]}] stopped answering" \
        "Firmware transfer to module [${serials[1]}] failed; $recovery"
    # DATA of the loader, on the plain path.
    failing_cell "${serials[2]}" "$args -m 0" \
        "Failed to transfer the loader [24, aErrPacket]; $unchanged" \
        "Module [${serials[2]}] stopped answering"
    # SUM of the loader.
    failing_cell "${serials[3]}" "$args" "Failed to transfer the loader [24, aErrPacket]; $unchanged" \
        "Module [${serials[3]}] stopped answering"
    # WRITE of the firmware, five attempts.
    failing_cell "${serials[4]}" "$args" "Module [${serials[4]}] stopped answering" \
        "Firmware transfer to module [${serials[4]}] failed; $recovery"
    expect_count stdout "  Retry 4" 1
    # LOAD: the loader starts and the module is never seen again.
    failing_cell "${serials[5]}" "$args" \
        "Module [${serials[5]}] did not come back after its loader started" \
        "Module [${serials[5]}] stopped answering" \
        "Firmware transfer to module [${serials[5]}] failed; $recovery"
    # REBOOT: everything written, the module never comes back.
    failing_cell "${serials[6]}" "$args" \
        "Module [${serials[6]}] did not come back after its reboot; the new firmware may not have started and $recovery"
}

matrix_rerun() {
    local sim="$1" bird="$2" args="$3" cell serial options
    for cell in "${CELLS[@]}"; do
        IFS='|' read -r serial _ options <<<"$cell"
        # shellcheck disable=SC2086
        upd -U -d "$serial" $args $options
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

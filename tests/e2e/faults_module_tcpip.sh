#!/usr/bin/env bash
# The fault matrix of the update road, TCP/IP direct: the module stops
# answering at each phase of an update (INIT, PREPARE, DATA, SUM, WRITE, LOAD,
# REBOOT). Every cell must end with a message that names the cause, status 1,
# the module's record and the rest of the store unchanged; and once the fault
# is gone (the same modules, healthy), the same command must succeed.
set -euo pipefail
source "$(dirname "$0")/lib/update_rig.sh"

rig_begin "fm$$"

rig_bird "$RIG/fw.bird" --info build=4800,version=2.16.1,serial=00000000,model=ThermoLog6 \
    --loader addr=0x0,size=1K --firmware addr=0x8000,flags=1,size=4K,fill=random,seed=5 \
    --serial-offsets serial=0x8200 --image-header version=2.16.1,build=4800

# One module per cell: serial, the simulator's fault, extra Updater options.
# "drop-in:PHASE@*" closes the link at every such request instead of
# answering; the LOAD and REBOOT cells are modules that leave and never
# come back.
CELLS=(
    "0F000001|--fault drop-in:init@*|"
    "0F000002|--fault drop-in:prepare@*|"
    "0F000003|--fault drop-in:data@*|-m 0"
    "0F000004|--fault drop-in:sum@*|"
    "0F000005|--fault drop-in:write@*|"
    "0F000006|,load-drop=600000|"
    "0F000007|--fault no-return|"
)
# sim_args FAULTY: the --module options of every cell, with or without faults.
sim_args() {
    local cell serial fault address=2
    SIM_ARGS=()
    for cell in "${CELLS[@]}"; do
        IFS='|' read -r serial fault _ <<<"$cell"
        local spec="serial=$serial,model=17,address=$address,reboot-ms=300"
        address=$((address + 2))
        if [ "$1" = faulty ] && [ "${fault:0:1}" = , ]; then
            SIM_ARGS+=(--module "$spec$fault")
        elif [ "$1" = faulty ]; then
            # shellcheck disable=SC2206
            SIM_ARGS+=(--module "$spec" $fault)
        else
            SIM_ARGS+=(--module "$spec")
        fi
    done
}

for cell in "${CELLS[@]}"; do
    IFS='|' read -r serial _ _ <<<"$cell"
    mkdir -p "$STORE/$serial"
    printf '%s\n' "CREATED_TIME=Tue Dec  9 16:21:00 2025" "LAST_TRANSFER_DATE=Tue Dec  9 16:21:07 2025" \
        "LATEST_TRANSFER=old.bird" "UPDATED_TIME=Tue Dec  9 16:21:07 2025" >"$STORE/$serial/.settings"
done

sim_args faulty
rig_sim faulty "${SIM_ARGS[@]}"

# failing_cell SERIAL OPTIONS STDERR-LINES...: status 1, these error lines in
# this order, the store unchanged, no "Update time".
failing_cell() {
    local serial="$1" options="$2" before
    shift 2
    before=$(store_snapshot)
    # shellcheck disable=SC2086
    upd -U -d "$serial" -f fw.bird $options
    expect_rc 1
    expect_in_order stderr "$@"
    [ "$(store_snapshot)" = "$before" ] || bad "the store changed"
    ! grep -q '^Update time' "$OUT" || bad "Update time shown for a failed update"
}
recovery="the module may need recovery (-U -t RECOVER)"

# INIT: nothing was sent; the module runs what it had.
failing_cell 0F000001 "" \
    "Failed to transfer the loader [18, aErrTimeout]; the module's firmware is unchanged" \
    "Module [0F000001] stopped answering"
# PREPARE of the firmware (the loader's PREPARE is let through once the link
# is back, but the firmware's never is).
failing_cell 0F000002 "" "Module [0F000002] stopped answering" \
    "Firmware transfer to module [0F000002] failed; $recovery"
# DATA of the loader, on the plain path.
failing_cell 0F000003 "-m 0" \
    "Failed to transfer the loader [24, aErrPacket]; the module's firmware is unchanged" \
    "Module [0F000003] stopped answering"
# SUM of the loader.
failing_cell 0F000004 "" \
    "Failed to transfer the loader [24, aErrPacket]; the module's firmware is unchanged" \
    "Module [0F000004] stopped answering"
# WRITE of the firmware, five attempts.
failing_cell 0F000005 "" "Module [0F000005] stopped answering" \
    "Firmware transfer to module [0F000005] failed; $recovery"
expect_count stdout "  Retry 4" 1
# LOAD: the loader starts and the module is never seen again.
failing_cell 0F000006 "" "Module [0F000006] did not come back after its loader started" \
    "Module [0F000006] stopped answering" "Firmware transfer to module [0F000006] failed; $recovery"
# REBOOT: everything written, the module never comes back.
failing_cell 0F000007 "" \
    "Module [0F000007] did not come back after its reboot; the new firmware may not have started and $recovery"

# The fault gone: the same modules, healthy, and the same commands succeed.
modsim_stop "${SIM_PID[faulty]}"
sim_args healthy
rig_sim healthy "${SIM_ARGS[@]}"
for cell in "${CELLS[@]}"; do
    IFS='|' read -r serial _ options <<<"$cell"
    # shellcheck disable=SC2086
    upd -U -d "$serial" -f fw.bird $options
    expect_rc 0
    expect_record_written "$serial" fw.bird
done
rig_state healthy
for cell in "${CELLS[@]}"; do
    IFS='|' read -r serial _ _ <<<"$cell"
    expect_flash healthy "$serial" "$RIG/fw.bird"
done
[ -z "$(find "$STORE" -name '.*.tmp' -o -name '*.lock')" ] || bad "temporary or lock files left in the store"

finish

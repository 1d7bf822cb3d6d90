#!/usr/bin/env bash
# The fault matrix of the update road through a router (-r): the sub-module
# stops answering at each phase of an update (INIT, PREPARE, DATA, SUM,
# WRITE, LOAD, REBOOT) while the router's link stays up. Every cell ends with
# a message that names the cause, status 1, the store unchanged; with the
# fault gone (the same modules, healthy) the same command succeeds.
set -euo pipefail
source "$(dirname "$0")/lib/update_rig.sh"

rig_begin "fr$$"

rig_bird "$RIG/io.bird" --info build=90,version=2.11.0,serial=00000000,model=IOBoard16 \
    --loader addr=0x0,size=1K --firmware addr=0x4000,flags=1,size=6K,fill=random,seed=21 \
    --serial-offsets serial=0x4400,usb=0x4500 --image-header version=2.11.0,build=90

# serial|fault|options: "ignore:PHASE@*" leaves every such request
# unanswered; the LOAD cell's module falls silent at LOAD (its LOAD and the
# firmware's PREPARE, the second PREPARE, go unanswered), the REBOOT cell's
# never comes back from its reboot.
CELLS=(
    "0A000001|--fault ignore:init@*|"
    "0A000002|--fault ignore:prepare@*|"
    "0A000003|--fault ignore:data@*|-m 0"
    "0A000004|--fault ignore:sum@*|"
    "0A000005|--fault ignore:write@*|"
    "0A000006|--fault ignore:load --fault ignore:prepare@2|"
    "0A000007|--fault no-return|"
)
sim_args() { # faulty|healthy
    local cell serial fault i2c=6
    SIM_ARGS=(--module serial=00000F00,model=27,address=4,reboot-ms=300)
    for cell in "${CELLS[@]}"; do
        IFS='|' read -r serial fault _ <<<"$cell"
        local spec="serial=$serial,i2c=$i2c,model=13,reboot-ms=300"
        i2c=$((i2c + 2))
        if [ "$1" = faulty ] && [ "${fault:0:1}" = , ]; then
            SIM_ARGS+=(--sub "$spec$fault")
        elif [ "$1" = faulty ]; then
            # shellcheck disable=SC2206
            SIM_ARGS+=(--sub "$spec" $fault)
        else
            SIM_ARGS+=(--sub "$spec")
        fi
    done
}

for cell in "${CELLS[@]}"; do
    IFS='|' read -r serial _ _ <<<"$cell"
    mkdir -p "$STORE/$serial"
    printf '%s\n' "CREATED_TIME=Tue Dec  9 16:21:00 2025" "LATEST_TRANSFER=old.bird" \
        "UPDATED_TIME=Tue Dec  9 16:21:07 2025" >"$STORE/$serial/.settings"
done

sim_args faulty
rig_sim faulty "${SIM_ARGS[@]}"

failing_cell() { # SERIAL OPTIONS STDERR-LINES...
    local serial="$1" options="$2" before
    shift 2
    before=$(store_snapshot)
    # shellcheck disable=SC2086
    upd -U -d "$serial" -r 00000F00 -f io.bird $options
    expect_rc 1
    expect_in_order stderr "$@"
    [ "$(store_snapshot)" = "$before" ] || bad "the store changed"
    ! grep -q '^Update time' "$OUT" || bad "Update time shown for a failed update"
}
recovery="the module may need recovery (-U -t RECOVER)"

failing_cell 0A000001 "" \
    "Failed to transfer the loader [18, aErrTimeout]; the module's firmware is unchanged" \
    "Module [0A000001] stopped answering"
failing_cell 0A000002 "" "Module [0A000002] stopped answering" \
    "Firmware transfer to module [0A000002] failed; $recovery"
failing_cell 0A000003 "-m 0" \
    "Failed to transfer the loader [24, aErrPacket]; the module's firmware is unchanged" \
    "Module [0A000003] stopped answering"
failing_cell 0A000004 "" \
    "Failed to transfer the loader [24, aErrPacket]; the module's firmware is unchanged" \
    "Module [0A000004] stopped answering"
failing_cell 0A000005 "" "Module [0A000005] stopped answering" \
    "Firmware transfer to module [0A000005] failed; $recovery"
failing_cell 0A000006 "" "Module [0A000006] stopped answering" \
    "Firmware transfer to module [0A000006] failed; $recovery"
failing_cell 0A000007 "" \
    "Module [0A000007] did not come back after its reboot; the new firmware may not have started and $recovery"

modsim_stop "${SIM_PID[faulty]}"
sim_args healthy
rig_sim healthy "${SIM_ARGS[@]}"
for cell in "${CELLS[@]}"; do
    IFS='|' read -r serial _ options <<<"$cell"
    # shellcheck disable=SC2086
    upd -U -d "$serial" -r 00000F00 -f io.bird $options
    expect_rc 0
    expect_record_written "$serial" io.bird
done
rig_state healthy
for cell in "${CELLS[@]}"; do
    IFS='|' read -r serial _ _ <<<"$cell"
    expect_flash healthy "$serial" "$RIG/io.bird"
done

finish

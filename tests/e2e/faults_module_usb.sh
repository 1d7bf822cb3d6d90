#!/usr/bin/env bash
# The fault matrix of the update road over USB: the real Updater, under
# umockdev's preload, updates simulated modules that usbmodsim puts on a
# simulated USB bus, and the module stops answering at each phase of an update
# (INIT, PREPARE, DATA, SUM, WRITE, LOAD, REBOOT). In a first round the
# module stays on the bus and falls silent; in a second one it leaves the bus
# at that request (and enumerates again a moment later, as a module that
# reset would). Every cell must end with a message that names the cause,
# status 1, the module's record and the rest of the store unchanged; and once
# the fault is gone (the same modules, healthy), the same command must
# succeed and leave the image in the flash.
#
# The Updater runs in a network namespace of its own, so that nothing it
# might try over TCP/IP leaves the machine.
set -euo pipefail
source "$(dirname "$0")/lib/update_rig.sh"
source "$(dirname "$0")/lib/fault_matrix.sh"

USBMODSIM="$QX_BUILD_DIR/tools/usbmodsim/usbmodsim"
skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root for a network namespace"
command -v umockdev-wrapper >/dev/null || skip "umockdev-wrapper is not installed"
ldconfig -p | grep 'libumockdev-preload\.so\.0 ' >/dev/null || skip "umockdev's preload library is missing"
[ -x "$USBMODSIM" ] || skip "usbmodsim is not built (it needs umockdev)"

rig_begin "fu$$"

# usb_sim NAME ARGS...: usbmodsim with ARGS and the state file $RIG/NAME.json;
# the Updater then runs in its testbed.
usb_sim() {
    local name="$1" testbed
    shift
    mkdir -p "$RIG/$name.tmp"
    modsim_start "$name" env TMPDIR="$RIG/$name.tmp" "$USBMODSIM" --state "$RIG/$name.json" "$@"
    SIM_PID[$name]=$MODSIM_PID
    testbed=$(awk '$1 == "testbed" {print $2}' "$MODSIM_DIR/$name.out")
    UPD_WRAP=(env UMOCKDEV_DIR="$testbed" LD_PRELOAD="libumockdev-preload.so.0")
}

rig_bird "$RIG/fw.bird" --info build=4800,version=2.16.1,serial=00000000,model=ThermoLog6 \
    --loader addr=0x0,size=1K --firmware addr=0x8000,flags=1,size=4K,fill=random,seed=5 \
    --serial-offsets serial=0x8200 --image-header version=2.16.1,build=4800

MODULE="serial=@SERIAL@,model=17,address=@N@,reboot-ms=300"
recovery="the module may need recovery (-U -t RECOVER)"

# One cell after another: two Updaters that open their modules at the same
# moment here sometimes end with "Failed to connect to module [X]" (seen in
# about one run in five with cells side by side), which is not what these
# cells are about.

# ---- The module stays on the bus and falls silent ----
# "ignore:PHASE@*" leaves every such request unanswered; the LOAD and REBOOT
# cells are modules that leave the bus then and never come back.
CELLS=(
    "0F000001|--fault ignore:init@*|"
    "0F000002|--fault ignore:prepare@*|"
    "0F000003|--fault ignore:data@*|-m 0"
    "0F000004|--fault ignore:sum@*|"
    "0F000005|--fault ignore:write@*|"
    "0F000006|,load-drop=600000|"
    "0F000007|--fault no-return|"
)
matrix_records
SIM_ARGS=()
matrix_sim_args faulty --module "$MODULE" 2
usb_sim silent "${SIM_ARGS[@]}"

# INIT, PREPARE (an unanswered PREPARE of the loader is passed over), DATA,
# SUM, WRITE; LOAD: the loader starts, the module leaves the bus and is never
# seen again; REBOOT: everything written, the module leaves the bus and never
# comes back.
matrix_phase_cells "-f fw.bird"
modsim_stop "${SIM_PID[silent]}"
grep -qx "unplug 0F000006" "$MODSIM_DIR/silent.out" || bad "module 0F000006 never left the bus"
grep -qx "unplug 0F000007" "$MODSIM_DIR/silent.out" || bad "module 0F000007 never left the bus"

# ---- The module leaves the bus at the request ----
# "drop-in:PHASE@*" ends the module's link at every such request: its USB
# device goes away (transfers in flight fail) and a new one enumerates. Over
# USB the link does not follow the module to its new device: a module that
# leaves during the loader ends the loader phase at once. The DATA cell is
# there twice: on the plain path and on the default one (the blocks as byte
# arrays). The module of the second gets its record now.
CELLS=(
    "0F000001|--fault drop-in:init@*|"
    "0F000002|--fault drop-in:prepare@*|"
    "0F000003|--fault drop-in:data@*|-m 0"
    "0F000008|--fault drop-in:uei-data@*|"
    "0F000004|--fault drop-in:sum@*|"
    "0F000005|--fault drop-in:write@*|"
)
matrix_records
SIM_ARGS=()
matrix_sim_args faulty --module "$MODULE" 2
usb_sim unplugged "${SIM_ARGS[@]}"

failing_cell 0F000001 "-f fw.bird" \
    "Failed to transfer the loader [18, aErrTimeout]; the module's firmware is unchanged" \
    "Module [0F000001] stopped answering"
# The loader's own PREPARE.
failing_cell 0F000002 "-f fw.bird" \
    "Failed to transfer the loader [25, aErrConnection]; the module's firmware is unchanged" \
    "Module [0F000002] stopped answering"
failing_cell 0F000003 "-f fw.bird -m 0" \
    "Failed to transfer the loader [24, aErrPacket]; the module's firmware is unchanged" \
    "Module [0F000003] stopped answering"
# The firmware's first byte array (the loader's goes by the plain path).
failing_cell 0F000008 "-f fw.bird" "Module [0F000008] stopped answering" \
    "Firmware transfer to module [0F000008] failed; $recovery"
failing_cell 0F000004 "-f fw.bird" \
    "Failed to transfer the loader [24, aErrPacket]; the module's firmware is unchanged" \
    "Module [0F000004] stopped answering"
failing_cell 0F000005 "-f fw.bird" "Module [0F000005] stopped answering" \
    "Firmware transfer to module [0F000005] failed; $recovery"
modsim_stop "${SIM_PID[unplugged]}"
for cell in "${CELLS[@]}"; do
    grep -qx "unplug ${cell%%|*}" "$MODSIM_DIR/unplugged.out" ||
        bad "module ${cell%%|*} never left the bus"
done

# ---- The fault gone: the same modules, healthy, and the same commands succeed ----
CELLS=(
    "0F000001||" "0F000002||" "0F000003||-m 0" "0F000004||" "0F000005||" "0F000006||" "0F000007||"
    "0F000008||"
)
SIM_ARGS=()
matrix_sim_args healthy --module "$MODULE" 2
usb_sim healthy "${SIM_ARGS[@]}"
matrix_rerun healthy "$RIG/fw.bird" "-f fw.bird"
# Each module rebooted into its new firmware: it left the bus and came back.
for cell in "${CELLS[@]}"; do
    grep -qx "plug ${cell%%|*} 2" "$MODSIM_DIR/healthy.out" ||
        bad "module ${cell%%|*} did not enumerate again after its reboot"
done

finish

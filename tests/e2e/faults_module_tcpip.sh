#!/usr/bin/env bash
# The fault matrix of the update road, TCP/IP direct: the module stops
# answering at each phase of an update (INIT, PREPARE, DATA, SUM, WRITE, LOAD,
# REBOOT). Every cell must end with a message that names the cause, status 1,
# the module's record and the rest of the store unchanged; and once the fault
# is gone (the same modules, healthy), the same command must succeed.
set -euo pipefail
source "$(dirname "$0")/lib/update_rig.sh"
source "$(dirname "$0")/lib/fault_matrix.sh"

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

matrix_records

SIM_ARGS=()
matrix_sim_args faulty --module "serial=@SERIAL@,model=17,address=@N@,reboot-ms=300" 2
rig_sim faulty "${SIM_ARGS[@]}"

recovery="the module may need recovery (-U -t RECOVER)"

# INIT: nothing was sent; the module runs what it had.
failing_cell 0F000001 "-f fw.bird" \
    "Failed to transfer the loader [18, aErrTimeout]; the module's firmware is unchanged" \
    "Module [0F000001] stopped answering"
# PREPARE of the firmware (the loader's PREPARE is let through once the link
# is back, but the firmware's never is).
failing_cell 0F000002 "-f fw.bird" "Module [0F000002] stopped answering" \
    "Firmware transfer to module [0F000002] failed; $recovery"
# DATA of the loader, on the plain path.
failing_cell 0F000003 "-f fw.bird -m 0" \
    "Failed to transfer the loader [24, aErrPacket]; the module's firmware is unchanged" \
    "Module [0F000003] stopped answering"
# SUM of the loader.
failing_cell 0F000004 "-f fw.bird" \
    "Failed to transfer the loader [24, aErrPacket]; the module's firmware is unchanged" \
    "Module [0F000004] stopped answering"
# WRITE of the firmware, five attempts.
failing_cell 0F000005 "-f fw.bird" "Module [0F000005] stopped answering" \
    "Firmware transfer to module [0F000005] failed; $recovery"
expect_count stdout "  Retry 4" 1
# LOAD: the loader starts and the module is never seen again.
failing_cell 0F000006 "-f fw.bird" "Module [0F000006] did not come back after its loader started" \
    "Module [0F000006] stopped answering" "Firmware transfer to module [0F000006] failed; $recovery"
# REBOOT: everything written, the module never comes back.
failing_cell 0F000007 "-f fw.bird" \
    "Module [0F000007] did not come back after its reboot; the new firmware may not have started and $recovery"

# The fault gone: the same modules, healthy, and the same commands succeed.
modsim_stop "${SIM_PID[faulty]}"
SIM_ARGS=()
matrix_sim_args healthy --module "serial=@SERIAL@,model=17,address=@N@,reboot-ms=300" 2
rig_sim healthy "${SIM_ARGS[@]}"
matrix_rerun healthy "$RIG/fw.bird" "-f fw.bird"

finish

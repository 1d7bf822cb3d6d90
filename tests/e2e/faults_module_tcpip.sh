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

# INIT, PREPARE (the loader's PREPARE is let through once the link is back,
# but the firmware's never is), DATA, SUM, WRITE, LOAD, REBOOT.
matrix_phase_cells "-f fw.bird"

# The fault gone: the same modules, healthy, and the same commands succeed.
modsim_stop "${SIM_PID[faulty]}"
SIM_ARGS=()
matrix_sim_args healthy --module "serial=@SERIAL@,model=17,address=@N@,reboot-ms=300" 2
rig_sim healthy "${SIM_ARGS[@]}"
matrix_rerun healthy "$RIG/fw.bird" "-f fw.bird"

finish

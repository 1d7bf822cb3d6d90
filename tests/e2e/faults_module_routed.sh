#!/usr/bin/env bash
# The fault matrix of the update road through a router (-r): the sub-module
# stops answering at each phase of an update (INIT, PREPARE, DATA, SUM,
# WRITE, LOAD, REBOOT) while the router's link stays up. Every cell ends with
# a message that names the cause, status 1, the store unchanged; with the
# fault gone (the same modules, healthy) the same command succeeds.
set -euo pipefail
source "$(dirname "$0")/lib/update_rig.sh"
source "$(dirname "$0")/lib/fault_matrix.sh"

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
matrix_records

SIM_ARGS=(--module serial=00000F00,model=27,address=4,reboot-ms=300)
matrix_sim_args faulty --sub "serial=@SERIAL@,i2c=@N@,model=13,reboot-ms=300" 6
rig_sim faulty "${SIM_ARGS[@]}"

recovery="the module may need recovery (-U -t RECOVER)"

failing_cell 0A000001 "-r 00000F00 -f io.bird" \
    "Failed to transfer the loader [18, aErrTimeout]; the module's firmware is unchanged" \
    "Module [0A000001] stopped answering"
failing_cell 0A000002 "-r 00000F00 -f io.bird" "Module [0A000002] stopped answering" \
    "Firmware transfer to module [0A000002] failed; $recovery"
failing_cell 0A000003 "-r 00000F00 -f io.bird -m 0" \
    "Failed to transfer the loader [24, aErrPacket]; the module's firmware is unchanged" \
    "Module [0A000003] stopped answering"
failing_cell 0A000004 "-r 00000F00 -f io.bird" \
    "Failed to transfer the loader [24, aErrPacket]; the module's firmware is unchanged" \
    "Module [0A000004] stopped answering"
failing_cell 0A000005 "-r 00000F00 -f io.bird" "Module [0A000005] stopped answering" \
    "Firmware transfer to module [0A000005] failed; $recovery"
failing_cell 0A000006 "-r 00000F00 -f io.bird" "Module [0A000006] stopped answering" \
    "Firmware transfer to module [0A000006] failed; $recovery"
failing_cell 0A000007 "-r 00000F00 -f io.bird" \
    "Module [0A000007] did not come back after its reboot; the new firmware may not have started and $recovery"

modsim_stop "${SIM_PID[faulty]}"
SIM_ARGS=(--module serial=00000F00,model=27,address=4,reboot-ms=300)
matrix_sim_args healthy --sub "serial=@SERIAL@,i2c=@N@,model=13,reboot-ms=300" 6
rig_sim healthy "${SIM_ARGS[@]}"
matrix_rerun healthy "$RIG/io.bird" "-r 00000F00 -f io.bird"

finish

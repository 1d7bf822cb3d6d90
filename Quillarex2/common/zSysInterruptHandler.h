// Passes an interrupt that CZMQ caught on to the program. CZMQ takes SIGINT
// and SIGTERM over when it starts and only records them; every loop of the
// sharing actors calls zSysInterruptHandler_process, so the program's own
// handling (saved by CZMQ) gets SIGINT exactly once.
#ifndef QUILLAREX_ZSYSINTERRUPTHANDLER_H
#define QUILLAREX_ZSYSINTERRUPTHANDLER_H

void zSysInterruptHandler_process();

#endif

// Stopping a CZMQ actor of the sharing code.
#ifndef QUILLAREX_ZACTORSTOP_H
#define QUILLAREX_ZACTORSTOP_H

#include <czmq.h>

// Tells the actor to end and waits until it has: the actor may use memory
// that its owner frees right afterwards, so the wait has no time-out of its
// own. Every actor loop of this library looks at its pipe at least once a
// second (a server's command actor within 100 ms once its server stops), so
// the wait is bounded. Clears *actor; nothing for null.
void zActor_Stop(zactor_t** actor);

// The last call of every actor function: orders everything the actor did
// before what its stopper does after zActor_Stop (the actor's end signal
// crosses libzmq, whose ordering race checkers cannot see).
void zActor_Ended();

#endif

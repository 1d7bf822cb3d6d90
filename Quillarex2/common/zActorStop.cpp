/*
 * Stops a CZMQ actor with its pipe time-outs set to wait without limit. It then takes the mutex
 * the actor takes last, so the actor's work comes before the caller's.
 */
#include "common/zActorStop.h"

#include <mutex>

namespace {
std::mutex _actorEnd;
}

void zActor_Ended() {
    std::lock_guard<std::mutex> guard(_actorEnd);
}

void zActor_Stop(zactor_t** actor) {
    if (actor == nullptr || *actor == nullptr) {
        return;
    }
    // The -1 time-outs let zactor_destroy's handshake with the actor wait as long as it takes,
    // instead of giving up early.
    zsock_set_sndtimeo(zactor_sock(*actor), -1);
    zsock_set_rcvtimeo(zactor_sock(*actor), -1);
    zactor_destroy(actor);
    // The lock waits until the actor's own zActor_Ended has let go of the mutex.
    std::lock_guard<std::mutex> guard(_actorEnd);
}

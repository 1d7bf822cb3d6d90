#include "common/zActorStop.h"

void zActor_Stop(zactor_t** actor) {
    if (actor == nullptr || *actor == nullptr) {
        return;
    }
    zsock_set_sndtimeo(zactor_sock(*actor), -1);
    zsock_set_rcvtimeo(zactor_sock(*actor), -1);
    zactor_destroy(actor);
}

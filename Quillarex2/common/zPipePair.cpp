#include "common/zPipePair.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<unsigned> _pairCount{0};
}

bool zPipePair_Join(zsock_t* bound, zsock_t* connected, const char* role) {
    if (bound == nullptr || connected == nullptr || role == nullptr) {
        return false;
    }
    char endpoint[96];
    std::snprintf(endpoint, sizeof endpoint, "inproc://quillarex-%s-%u", role,
                  _pairCount.fetch_add(1));
    // The connect is tried only when the bind succeeded.
    return zsock_bind(bound, "%s", endpoint) == 0 && zsock_connect(connected, "%s", endpoint) == 0;
}

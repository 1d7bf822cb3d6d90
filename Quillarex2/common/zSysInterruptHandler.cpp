#include "common/zSysInterruptHandler.h"

#include <czmq.h>

#include <csignal>
#include <mutex>

namespace {

std::mutex _sigint_mutex;
bool _sigint_latch = false;

}  // namespace

void zSysInterruptHandler_process() {
    if (!zsys_interrupted) {
        return;
    }
    std::lock_guard<std::mutex> guard(_sigint_mutex);
    if (_sigint_latch) {
        return;
    }
    _sigint_latch = true;
    // The program's handlers come back first, so that the raised signal
    // reaches them and not CZMQ's recorder.
    zsys_handler_reset();
    std::raise(SIGINT);
}

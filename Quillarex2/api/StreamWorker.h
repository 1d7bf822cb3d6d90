// The callback worker of a link's stream subscriptions: the link's reader
// thread hands it stream samples through a lock-free queue, and its own
// thread calls the subscribers' callbacks with them, so that user code never
// runs on the reader thread and the reader never waits for user code.
//
// The reader pushes (one producer) and the worker pops (one consumer). A full
// queue drops the sample and counts it. The worker sleeps while the queue is
// empty and is woken by the push that fills it, so an idle subscribed link
// costs no CPU.
#ifndef QUILLAREX_API_STREAMWORKER_H
#define QUILLAREX_API_STREAMWORKER_H

#include <cstdint>
#include <functional>
#include <memory>

#include "common/aError.h"
#include "common/aPacket.h"

namespace Vexmoran {
namespace Quillarex {

// A subscriber's callback: called on the worker thread with the sample (valid
// for the call only) and the reference given when subscribing. Its result is
// ignored.
using streamCallback_t = std::function<uint8_t(const aPacket* packet, void* reference)>;

// One pending callback: a copy of the callback, its reference and a copy of
// the packet.
struct asyncPacket {
    streamCallback_t callback;
    void* reference = nullptr;
    aPacket packet{};
};

class StreamWorker {
  public:
    // Pending callbacks a link's queue holds at most, plus one.
    static constexpr uint16_t kQueueCapacity = 500;

    StreamWorker();
    // Stops the thread.
    ~StreamWorker();
    StreamWorker(const StreamWorker&) = delete;
    StreamWorker& operator=(const StreamWorker&) = delete;

    // Starts the thread when it does not run. aErrResource when it cannot.
    aErr start();
    // Ends the thread promptly (a callback running finishes first) and drops
    // what is still queued. Called from the worker thread itself (inside a
    // callback) it does nothing.
    void stop();
    bool running() const;
    // True on the worker's own thread (inside a callback).
    bool onWorkerThread() const;

    // Producer side (the reader thread only): queues a callback with a copy
    // of the packet; never waits. False, and one more dropped sample, when
    // the queue is full or the worker does not run.
    bool push(const streamCallback_t& callback, void* reference, const aPacket* packet);

    // Samples dropped because the queue was full, and callbacks run, since
    // the worker was made.
    uint64_t dropped() const;
    uint64_t delivered() const;

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace Quillarex
}  // namespace Vexmoran

#endif

#include "api/StreamWorker.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/LocklessQueue_SPSC.h"

namespace Vexmoran {
namespace Quillarex {

namespace {
// An idle worker looks at its stop signal at least this often even if no
// wake-up reached it; stop() wakes it at once.
constexpr long kIdleBoundSeconds = 10;
}  // namespace

struct StreamWorker::State {
    LocklessQueue_SPSC<asyncPacket> queue{kQueueCapacity};
    sem_t wake;
    bool wakeOk = false;
    // Set by the worker just before it sleeps; the producer that sees it set
    // posts the semaphore. Both sides use sequentially consistent order on
    // it and on the queue's indices, so a push is either seen by the
    // worker's last look at the queue or wakes it.
    std::atomic<bool> sleeping{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> active{false};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> delivered{0};
    std::mutex control;  // start and stop
    std::thread thread;
    std::atomic<std::thread::id> threadId{std::thread::id()};

    State() { wakeOk = sem_init(&wake, 0, 0) == 0; }
    ~State() {
        if (wakeOk)
            sem_destroy(&wake);
    }

    void sleep() {
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += kIdleBoundSeconds;
        while (sem_clockwait(&wake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "qx-stream-cb");
        asyncPacket item;
        while (!stopping.load()) {
            if (queue.pop(&item)) {
                if (item.callback)
                    item.callback(&item.packet, item.reference);
                item = asyncPacket();
                delivered.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            sleeping.store(true);
            if (!queue.empty() || stopping.load()) {
                sleeping.store(false);
                continue;
            }
            sleep();
            sleeping.store(false);
        }
    }
};

StreamWorker::StreamWorker() : m_state(new (std::nothrow) State) {}

StreamWorker::~StreamWorker() {
    stop();
}

aErr StreamWorker::start() {
    if (!m_state || !m_state->wakeOk || !m_state->queue.ok())
        return aErrResource;
    std::lock_guard<std::mutex> guard(m_state->control);
    if (m_state->active.load())
        return aErrNone;
    m_state->stopping.store(false);
    try {
        m_state->thread = std::thread([state = m_state.get()] { state->run(); });
    } catch (const std::system_error&) {
        return aErrResource;
    }
    m_state->threadId.store(m_state->thread.get_id());
    m_state->active.store(true);
    return aErrNone;
}

void StreamWorker::stop() {
    // From a callback (the worker itself) there is nothing to join: the
    // thread ends when a later stop() from another thread, or the
    // destructor, asks it to.
    if (!m_state || onWorkerThread())
        return;
    std::lock_guard<std::mutex> guard(m_state->control);
    if (!m_state->active.load())
        return;
    m_state->active.store(false);
    m_state->stopping.store(true);
    sem_post(&m_state->wake);
    if (m_state->thread.joinable())
        m_state->thread.join();
    m_state->threadId.store(std::thread::id());
    // The worker has ended: this thread may take the consumer's place to
    // drop what it left.
    asyncPacket item;
    while (m_state->queue.pop(&item)) {
    }
    while (sem_trywait(&m_state->wake) == 0) {
    }
}

bool StreamWorker::running() const {
    return m_state && m_state->active.load();
}

bool StreamWorker::onWorkerThread() const {
    return m_state && std::this_thread::get_id() == m_state->threadId.load();
}

bool StreamWorker::push(const streamCallback_t& callback, void* reference,
                        const aPacket* packet) {
    if (!m_state)
        return false;
    asyncPacket item;
    item.callback = callback;
    item.reference = reference;
    if (packet)
        item.packet = *packet;
    if (!m_state->active.load() || !m_state->queue.push(std::move(item))) {
        m_state->dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // The queue published the element with a sequentially consistent store
    // of its write index; this exchange is ordered after it, and pairs with
    // the worker's store of `sleeping` before its last look at the queue.
    if (m_state->sleeping.exchange(false))
        sem_post(&m_state->wake);
    return true;
}

uint64_t StreamWorker::dropped() const {
    return m_state ? m_state->dropped.load() : 0;
}

uint64_t StreamWorker::delivered() const {
    return m_state ? m_state->delivered.load() : 0;
}

}  // namespace Quillarex
}  // namespace Vexmoran

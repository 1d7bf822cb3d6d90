// A bounded queue for exactly one producer thread and one consumer thread
// that takes no lock: the two threads meet only in two atomic indices.
//
// The elements are made once, at construction; push assigns into a slot and
// pop moves out of it, so a running queue allocates nothing of its own. It
// holds at most capacity - 1 elements. push never waits: a full queue refuses
// the element. pop never waits: an empty queue says so.
#ifndef QUILLAREX_LOCKLESSQUEUE_SPSC_H
#define QUILLAREX_LOCKLESSQUEUE_SPSC_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

template <typename T>
class LocklessQueue_SPSC {
  public:
    // A capacity below 2 holds nothing; so does a queue whose elements could
    // not be made (ok() is false then).
    explicit LocklessQueue_SPSC(uint16_t capacity)
        : m_items(new (std::nothrow) T[capacity ? capacity : 1]), m_capacity(capacity) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    bool ok() const { return m_items != nullptr; }
    uint16_t capacity() const { return m_capacity; }

    // Producer only. False when the queue is full (the element is not taken).
    template <typename U>
    bool push(U&& value) {
        if (!m_items || m_capacity < 2)
            return false;
        const uint16_t write = m_write.load(std::memory_order_relaxed);
        const uint16_t next = Next(write);
        if (next == m_read.load(std::memory_order_acquire))
            return false;
        m_items[next] = std::forward<U>(value);
        // Sequentially consistent, so that a consumer that goes to sleep
        // after an empty look can be woken reliably (see empty()).
        m_write.store(next, std::memory_order_seq_cst);
        return true;
    }

    // Consumer only. False when the queue is empty.
    bool pop(T* value) {
        if (!m_items)
            return false;
        const uint16_t read = m_read.load(std::memory_order_relaxed);
        if (read == m_write.load(std::memory_order_acquire))
            return false;
        const uint16_t next = Next(read);
        *value = std::move(m_items[next]);
        m_items[next] = T();  // let go of what the element held
        m_read.store(next, std::memory_order_release);
        return true;
    }

    // Either thread; a snapshot.
    bool empty() const {
        return m_read.load(std::memory_order_seq_cst) == m_write.load(std::memory_order_seq_cst);
    }

  private:
    uint16_t Next(uint16_t i) const {
        return static_cast<uint16_t>(i + 1u < m_capacity ? i + 1u : 0u);
    }

    std::unique_ptr<T[]> m_items;
    const uint16_t m_capacity;
    std::atomic<uint16_t> m_write{0};
    std::atomic<uint16_t> m_read{0};
};

#endif

/*
 * Models the timing of a serial line. Push stamps each byte with the time it finishes crossing the
 * line, Due counts the bytes already through, and Pop drops them. NextWake picks when to look
 * again and prefers the time a line end arrives.
 */
#include "lpcsim/line_clock.h"

#include <algorithm>
#include <chrono>

namespace lpcsim {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LineClock::Push(const uint8_t* bytes, size_t count, int64_t now, unsigned rate) {
    // Ten bit times per byte: at 115200 bit/s a byte takes 86805 ns. A rate of 0 makes every byte
    // due at once.
    const int64_t byteTime = rate == 0 ? 0 : 10'000'000'000LL / rate;
    lineFree_ = std::max(lineFree_, now);
    for (size_t i = 0; i < count; ++i) {
        lineFree_ += byteTime;
        bytes_.push_back({bytes[i], lineFree_});
    }
}

size_t LineClock::Due(int64_t now) const {
    size_t n = 0;
    while (n < bytes_.size() && bytes_[n].due <= now) {
        ++n;
    }
    return n;
}

void LineClock::Pop(size_t count) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count));
}

int64_t LineClock::NextWake(int64_t now, int64_t granularityNs) const {
    if (bytes_.empty()) {
        return -1;
    }
    const int64_t soonest = now + granularityNs;
    // Waits at least one granularity step but never past the last byte's due time.
    int64_t wake = std::max(bytes_.front().due, soonest);
    wake = std::min(wake, bytes_.back().due);
    // A line end is what the boot loader acts on: be there in time.
    for (const Byte& b : bytes_) {
        if (b.due >= wake) {
            break;
        }
        if (b.value == '\n') {
            return b.due;
        }
    }
    return wake;
}

}  // namespace lpcsim

// Bytes in flight on one direction of a serial line: each is due when the
// line has carried it (ten bit times after the one before, or at once when
// the line is not paced).
#ifndef LPCSIM_LINE_CLOCK_H
#define LPCSIM_LINE_CLOCK_H

#include <cstdint>
#include <cstddef>
#include <deque>

namespace lpcsim {

// Nanoseconds of the steady clock.
int64_t NowNs();

class LineClock {
  public:
    // Queues bytes handed over at now, at rate bits per second (0: unpaced).
    void Push(const uint8_t* bytes, size_t count, int64_t now, unsigned rate);
    bool empty() const { return bytes_.empty(); }
    // How many queued bytes are due at now.
    size_t Due(int64_t now) const;
    // The first count bytes; Pop removes them.
    uint8_t At(size_t index) const { return bytes_[index].value; }
    void Pop(size_t count);
    // When the next wake-up is worth it: the next byte's time, but not sooner
    // than granularityNs from now unless the whole queue is due by then, or
    // the next line end is due sooner; -1 when empty.
    int64_t NextWake(int64_t now, int64_t granularityNs) const;

  private:
    struct Byte {
        uint8_t value;
        int64_t due;
    };
    std::deque<Byte> bytes_;
    int64_t lineFree_ = 0;  // when the line has carried the last queued byte
};

}  // namespace lpcsim

#endif

/*
 * Implements streams as a record of operation pointers plus a push-back ring that every read path
 * draws from through sNextByte, which empties the ring before it calls get. A read that cannot
 * finish gives its bytes back. aStream_Read appends them to the ring, and aStream_ReadRecord puts
 * them in front through sUnread, so the next read sees them again in their order. Writes go
 * straight to write or put and never touch the ring. The record reader matches a terminator byte
 * by byte, and the C-string functions wrap it and the writers, keeping one buffer byte for the
 * final zero.
 */
#include "common/aStream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// The operations and ref come from aStream_Create, while generation, wait and wake are set
// afterwards and stay null otherwise. The ring keeps tail == (head + count) % size, with count at
// most size - 1, so head and tail meet only when the ring is empty.
struct aStream {
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    aStreamGenerationProc generation;
    aStreamWaitProc wait;
    aStreamWakeProc wake;
    bool promptWrite;
    void* ref;
    uint8_t* pushback;  // ring of bytes returned to the stream; null until needed
    uint64_t pushbackCount;
    uint64_t pushbackSize;
    uint64_t pushbackHead;  // next byte to read
    uint64_t pushbackTail;  // where the next returned byte goes
    // Set to aSTREAMCHECK last in aStream_Create and zeroed by aStream_Destroy; sIsValid refuses
    // any record whose tag differs.
    uint16_t check;
};

namespace {

bool sIsValid(const aStream* stream) {
    return stream != nullptr && stream->check == aSTREAMCHECK;
}

// Makes room for one more byte: allocates the ring, or grows it by one chunk
// when it holds size - 1 bytes, copying the held bytes to its start in order.
aErr sReserveOne(aStream* stream) {
    if (stream->pushback == nullptr) {
        stream->pushback = static_cast<uint8_t*>(std::malloc(aSTREAMBUFCHUNK));
        if (stream->pushback == nullptr) {
            return aErrMemory;
        }
        stream->pushbackSize = aSTREAMBUFCHUNK;
        stream->pushbackCount = stream->pushbackHead = stream->pushbackTail = 0;
    }
    // Example: with the first 512-byte ring, the call made while 511 bytes are held allocates 1024
    // bytes, copies the 511 from head onwards to positions 0 to 510, and sets head 0 and tail 511.
    if (stream->pushbackCount >= stream->pushbackSize - 1) {
        const uint64_t size = stream->pushbackSize + aSTREAMBUFCHUNK;
        uint8_t* grown = static_cast<uint8_t*>(std::malloc(size));
        // On failure the old ring and every byte it holds are left unchanged.
        if (grown == nullptr) {
            return aErrMemory;
        }
        for (uint64_t i = 0; i < stream->pushbackCount; ++i) {
            grown[i] = stream->pushback[(stream->pushbackHead + i) % stream->pushbackSize];
        }
        std::free(stream->pushback);
        stream->pushback = grown;
        stream->pushbackHead = 0;
        stream->pushbackTail = stream->pushbackCount;
        stream->pushbackSize = size;
    }
    return aErrNone;
}

// Returns one byte behind those already held (aStreamBufferChar).
aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
    const aErr reserved = sReserveOne(stream);
    if (reserved != aErrNone) {
        return reserved;
    }
    // The tail is read only after sReserveOne, since growing moves the ring and resets head and
    // tail.
    stream->pushback[stream->pushbackTail] = byte;
    stream->pushbackTail = (stream->pushbackTail + 1) % stream->pushbackSize;
    ++stream->pushbackCount;
    return aErrNone;
}

// Returns bytes in front of those already held, so that they are read next,
// in their order.
aErr sUnread(aStream* stream, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const aErr reserved = sReserveOne(stream);
        if (reserved != aErrNone) {
            return reserved;
        }
        // Each byte gets its own sReserveOne because the ring may grow midway; growth resets head
        // to 0, so this step then wraps it to size - 1. Bytes are taken last first so bytes[0]
        // ends at the front: with X held, unreading A B places B before X, then A before B, giving
        // A B X.
        stream->pushbackHead =
            (stream->pushbackHead + stream->pushbackSize - 1) % stream->pushbackSize;
        stream->pushback[stream->pushbackHead] = bytes[--count];
        ++stream->pushbackCount;
    }
    return aErrNone;
}

// The next byte: from the push-back ring, else from get.
aErr sNextByte(aStream* stream, uint8_t* byte) {
    // get is not checked for null here; each public reader tests it before reaching this.
    if (stream->pushbackCount > 0) {
        *byte = stream->pushback[stream->pushbackHead];
        stream->pushbackHead = (stream->pushbackHead + 1) % stream->pushbackSize;
        --stream->pushbackCount;
        return aErrNone;
    }
    return stream->get(byte, stream->ref);
}

// A buffer on the stack for short reads, on the heap for long ones.
class Scratch {
  public:
    // Sizes up to 64 use local_ and larger ones malloc; data() is null when that malloc fails, so
    // callers must check it.
    explicit Scratch(size_t size)
        : data_(size <= sizeof(local_) ? local_ : static_cast<uint8_t*>(std::malloc(size))) {}
    ~Scratch() {
        if (data_ != local_) {
            std::free(data_);
        }
    }
    // Copying is deleted because a copy would point data_ into the other object's local_ or free
    // the same heap block twice.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    uint8_t* data() { return data_; }

  private:
    uint8_t local_[64];
    uint8_t* data_;
};

}  // namespace

aStreamRef aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc,
                          aStreamWriteProc writeProc, aStreamDeleteProc deleteProc,
                          void* reference) {
    // new without parentheses leaves this plain struct uninitialised, which is why every field is
    // set below.
    aStream* stream = new (std::nothrow) aStream;
    if (stream == nullptr) {
        return nullptr;
    }
    stream->get = getProc;
    stream->put = putProc;
    stream->write = writeProc;
    stream->del = deleteProc;
    stream->generation = nullptr;
    stream->wait = nullptr;
    stream->wake = nullptr;
    stream->promptWrite = false;
    stream->ref = reference;
    stream->pushback = nullptr;
    stream->pushbackCount = stream->pushbackSize = 0;
    stream->pushbackHead = stream->pushbackTail = 0;
    stream->check = aSTREAMCHECK;
    return stream;
}

aErr aStream_SetGenerationProc(aStreamRef stream, aStreamGenerationProc proc) {
    if (!sIsValid(stream)) {
        return aErrParam;
    }
    stream->generation = proc;
    return aErrNone;
}

// Returns 0 both for an invalid stream and for a missing operation, the same as a stream that
// never reconnected.
uint64_t aStream_GetGeneration(aStreamRef stream) {
    if (!sIsValid(stream) || stream->generation == nullptr) {
        return 0;
    }
    return stream->generation(stream->ref);
}

aErr aStream_SetWaitProcs(aStreamRef stream, aStreamWaitProc wait, aStreamWakeProc wake) {
    // The inequality rejects exactly one null of the two; passing both null clears them.
    if (!sIsValid(stream) || (wait == nullptr) != (wake == nullptr)) {
        return aErrParam;
    }
    stream->wait = wait;
    stream->wake = wake;
    return aErrNone;
}

aErr aStream_SetPromptWrite(aStreamRef stream, bool prompt) {
    if (!sIsValid(stream)) {
        return aErrParam;
    }
    stream->promptWrite = prompt;
    return aErrNone;
}

bool aStream_HasPromptWrite(aStreamRef stream) {
    return sIsValid(stream) && stream->promptWrite;
}

bool aStream_CanWait(aStreamRef stream) {
    return sIsValid(stream) && stream->wait != nullptr;
}

aErr aStream_Wait(aStreamRef stream, uint32_t timeoutMs) {
    if (!sIsValid(stream)) {
        return aErrParam;
    }
    // Held bytes mean a read succeeds at once, so the wait operation is skipped.
    if (stream->pushbackCount > 0 || stream->wait == nullptr) {
        return aErrNone;
    }
    return stream->wait(timeoutMs, stream->ref);
}

void aStream_Wake(aStreamRef stream) {
    if (sIsValid(stream) && stream->wake != nullptr) {
        stream->wake(stream->ref);
    }
}

aErr aStream_Destroy(aStreamRef* reference) {
    if (reference == nullptr) {
        return aErrParam;
    }
    aStream* stream = *reference;
    *reference = nullptr;
    if (!sIsValid(stream)) {
        return aErrParam;
    }
    // del runs before the ring is freed and the tag cleared; its result is returned although the
    // stream is freed either way.
    const aErr result = stream->del != nullptr ? stream->del(stream->ref) : aErrNone;
    std::free(stream->pushback);
    stream->check = 0;
    delete stream;
    return result;
}

aErr aStream_Read(aStreamRef stream, uint8_t* buffer, size_t count) {
    if (!sIsValid(stream) || buffer == nullptr) {
        return aErrParam;
    }
    if (stream->get == nullptr) {
        return aErrMode;
    }
    if (count == 0) {
        return aErrNone;
    }
    // Bytes collect in scratch, not buffer, so buffer stays untouched when the read ends with
    // aErrNotReady.
    Scratch scratch(count);
    uint8_t* obtained = scratch.data();
    if (obtained == nullptr) {
        return aErrMemory;
    }
    size_t got = 0;
    aErr result = aErrNone;
    while (got < count && (result = sNextByte(stream, &obtained[got])) == aErrNone) {
        ++got;
    }
    // Example: count 5, with the ring holding 2 and get giving 1 more before aErrNotReady; got is
    // 3, the ring is empty, and the 3 are appended back, so the next read starts with the same 3.
    if (result == aErrNotReady) {
        // The ring was empty when get ran dry, so appending keeps the order.
        for (size_t i = 0; i < got; ++i) {
            const aErr buffered = aStreamBufferChar(stream, obtained[i]);
            if (buffered != aErrNone) {
                return buffered;
            }
        }
        return aErrNotReady;
    }
    // On aErrEOF the first got bytes are copied and the rest of buffer stays as it was; after any
    // other get error the obtained bytes, including those taken from the ring, are dropped.
    if (result == aErrNone || result == aErrEOF) {
        std::memcpy(buffer, obtained, got);
    }
    return result;
}

aErr aStream_Write(aStreamRef stream, const uint8_t* bytes, size_t count) {
    if (!sIsValid(stream) || bytes == nullptr) {
        return aErrParam;
    }
    if (stream->put == nullptr && stream->write == nullptr) {
        return aErrMode;
    }
    if (count == 0) {
        return aErrNone;
    }
    // write is used only for two or more bytes; a single byte goes through put whenever put
    // exists.
    if (stream->write != nullptr && count > 1) {
        return stream->write(bytes, count, stream->ref);
    }
    for (size_t i = 0; i < count; ++i) {
        // Falls back to write with a count of 1 only when put is null; bytes sent before a failure
        // stay sent.
        const aErr result = stream->put != nullptr ? stream->put(&bytes[i], stream->ref)
                                                   : stream->write(&bytes[i], 1, stream->ref);
        if (result != aErrNone) {
            return result;
        }
    }
    return aErrNone;
}

aErr aStream_ReadRecord(aStreamRef stream, uint8_t* buffer, size_t* length, size_t capacity,
                        const uint8_t* terminator, size_t terminatorLength) {
    // Zeroed first so every failing return leaves length 0.
    if (length != nullptr) {
        *length = 0;
    }
    if (!sIsValid(stream) || buffer == nullptr || terminator == nullptr || terminatorLength == 0) {
        return aErrParam;
    }
    if (stream->get == nullptr) {
        return aErrMode;
    }
    try {
        // consumed also holds bytes that came from the ring, so putting it back restores the input
        // exactly.
        std::vector<uint8_t> consumed;  // everything read by this call, in order
        std::vector<uint8_t> stored;    // the record's bytes
        std::vector<uint8_t> pending;   // a beginning of the terminator, not yet stored
        bool complete = false;
        while (!complete) {
            uint8_t byte;
            const aErr result = sNextByte(stream, &byte);
            // Everything this call took goes back in front, so a retry sees the same input.
            if (result == aErrNotReady) {
                const aErr returned = sUnread(stream, consumed.data(), consumed.size());
                return returned != aErrNone ? returned : aErrNotReady;
            }
            if (result == aErrEOF) {
                // An unfinished terminator at the end is part of the record.
                while (!pending.empty() && stored.size() < capacity) {
                    stored.push_back(pending.front());
                    pending.erase(pending.begin());
                }
                // stored is empty here only when nothing was read or capacity is 0; pending is
                // then returned so no byte is lost.
                if (stored.empty()) {
                    const aErr returned = sUnread(stream, pending.data(), pending.size());
                    return returned != aErrNone ? returned : aErrEOF;
                }
                break;
            }
            // Any other get error returns at once, and the bytes consumed so far are lost.
            if (result != aErrNone) {
                return result;
            }
            consumed.push_back(byte);
            pending.push_back(byte);
            // Whatever cannot begin the terminator is record data, oldest first;
            // a match that breaks off is resumed from its next byte, so that no
            // terminator is missed and no byte lost.
            while (!pending.empty() &&
                   std::memcmp(pending.data(), terminator, pending.size()) != 0) {
                // A full record meets a byte that cannot belong to the terminator, so the record
                // ends truncated and pending goes back to the stream.
                if (stored.size() == capacity) {
                    complete = true;
                    break;
                }
                stored.push_back(pending.front());
                pending.erase(pending.begin());
            }
            if (complete) {
                break;
            }
            // The loop above leaves pending a prefix of the terminator, so its size never exceeds
            // terminatorLength and reaching it means the whole terminator was read; it is dropped,
            // not stored. Example with terminator CR LF: input a CR x CR LF stores a, then CR and
            // x once x breaks the match, and ends at LF with record a CR x.
            if (pending.size() == terminatorLength) {
                pending.clear();
                break;
            }
            // With the record full and no partial terminator pending, reading stops; a pending
            // prefix makes it read on to see whether the terminator completes. Example: capacity
            // 3, input abc CR LF ends after c, leaving CR LF, so the next call returns an empty
            // record.
            if (stored.size() == capacity && pending.empty()) {
                break;
            }
        }
        // Bytes read beyond a truncated record stay in the stream.
        const aErr returned = sUnread(stream, pending.data(), pending.size());
        if (returned != aErrNone) {
            return returned;
        }
        if (!stored.empty()) {
            std::memcpy(buffer, stored.data(), stored.size());
        }
        if (length != nullptr) {
            *length = stored.size();
        }
        return aErrNone;
    } catch (...) {
        // Only vector growth throws here; the bytes consumed so far are not given back.
        return aErrMemory;
    }
}

aErr aStream_WriteRecord(aStreamRef stream, const uint8_t* bytes, size_t count,
                         const uint8_t* terminator, size_t terminatorLength) {
    if (!sIsValid(stream) || (bytes == nullptr && count > 0) ||
        (terminator == nullptr && terminatorLength > 0)) {
        return aErrParam;
    }
    if (count > 0) {
        // The terminator goes in a second aStream_Write, which a failure here skips.
        const aErr result = aStream_Write(stream, bytes, count);
        if (result != aErrNone) {
            return result;
        }
    }
    return terminatorLength > 0 ? aStream_Write(stream, terminator, terminatorLength) : aErrNone;
}

aErr aStream_ReadCString(aStreamRef stream, char* buffer, size_t size) {
    static const uint8_t kZero = 0;
    // capacity is size - 1 so buffer[length] always has room for the zero; size 1 never stores a
    // character.
    if (buffer == nullptr || size == 0) {
        return aErrParam;
    }
    size_t length = 0;
    const aErr result = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length,
                                           size - 1, &kZero, 1);
    // aErrEOF comes with length 0, so buffer becomes an empty string.
    if (result == aErrNone || result == aErrEOF) {
        buffer[length] = '\0';
    }
    return result;
}

aErr aStream_WriteCString(aStreamRef stream, const char* text) {
    if (text == nullptr) {
        return aErrParam;
    }
    // The + 1 sends the zero byte that aStream_ReadCString treats as the terminator.
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStreamRef stream, char* buffer, size_t size,
                               const char* terminatorText) {
    if (buffer == nullptr || size == 0 || terminatorText == nullptr || *terminatorText == '\0') {
        return aErrParam;
    }
    size_t length = 0;
    const aErr result = aStream_ReadRecord(
        stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
        reinterpret_cast<const uint8_t*>(terminatorText), std::strlen(terminatorText));
    if (result == aErrNone || result == aErrEOF) {
        buffer[length] = '\0';
    }
    return result;
}

aErr aStream_WriteCStringRecord(aStreamRef stream, const char* text, const char* terminatorText) {
    if (text == nullptr || terminatorText == nullptr) {
        return aErrParam;
    }
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text),
                               reinterpret_cast<const uint8_t*>(terminatorText),
                               std::strlen(terminatorText) + 1);
}

aErr aStream_Flush(aStreamRef source, aStreamRef sink) {
    if (!sIsValid(source) || !sIsValid(sink)) {
        return aErrParam;
    }
    // Only put is used on the sink, so a sink with write alone is refused.
    if (source->get == nullptr || sink->put == nullptr) {
        return aErrMode;
    }
    for (;;) {
        uint8_t byte;
        const aErr got = sNextByte(source, &byte);
        if (got == aErrEOF) {
            return aErrNone;
        }
        // aErrNotReady also ends the copy and is returned; bytes already put stay in the sink.
        if (got != aErrNone) {
            return got;
        }
        const aErr put = sink->put(&byte, sink->ref);
        if (put != aErrNone) {
            return put;
        }
    }
}

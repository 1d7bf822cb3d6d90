#include "unix/qxusbIn.h"

#include <libusb.h>

#include <chrono>
#include <mutex>
#include <new>

using Clock = std::chrono::steady_clock;

// How long destroying waits for libusb to give a cancelled transfer back.
#define QXUSB_IN_CANCEL_WAIT_MS 1000

struct qxusb_in {
    libusb_context* context;
    libusb_transfer* transfer;
    // Guards the fields below: the transfer's callback runs on whichever
    // thread handles the context's events, and a wake comes from any thread.
    std::mutex lock;
    bool inFlight;  // submitted, not given back yet
    bool ready;     // a result waits to be taken
    int result;     // its libusb error code
    int length;     // its byte count
    bool woken;     // a wake not consumed yet
    // ready || woken: the flag libusb's event handling watches, so that a
    // wait ends as soon as either comes. libusb reads it under its own event
    // locks, after the callback or the interrupt that set it.
    int over;
};

namespace {

int sStatusResult(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return LIBUSB_SUCCESS;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return LIBUSB_ERROR_TIMEOUT;
        case LIBUSB_TRANSFER_STALL:
            return LIBUSB_ERROR_PIPE;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return LIBUSB_ERROR_NO_DEVICE;
        case LIBUSB_TRANSFER_OVERFLOW:
            return LIBUSB_ERROR_OVERFLOW;
        case LIBUSB_TRANSFER_CANCELLED:
        case LIBUSB_TRANSFER_ERROR:
        default:
            return LIBUSB_ERROR_IO;
    }
}

// Under the lock: a result is ready to take.
void sSetReady(qxusb_in* in, int result, int length) {
    in->inFlight = false;
    in->ready = true;
    in->result = result;
    in->length = length;
    in->over = 1;
}

void LIBUSB_CALL sTransferDone(libusb_transfer* transfer) {
    qxusb_in* in = static_cast<qxusb_in*>(transfer->user_data);
    std::lock_guard<std::mutex> guard(in->lock);
    sSetReady(in, sStatusResult(transfer->status), transfer->actual_length);
}

void sSubmit(qxusb_in* in) {
    {
        std::lock_guard<std::mutex> guard(in->lock);
        if (in->inFlight || in->ready) {
            return;
        }
        // Marked first: another thread's event handling may give the
        // transfer back before libusb_submit_transfer returns.
        in->inFlight = true;
    }
    const int submitted = libusb_submit_transfer(in->transfer);
    if (submitted != LIBUSB_SUCCESS) {
        std::lock_guard<std::mutex> guard(in->lock);
        sSetReady(in, submitted, 0);
    }
}

// Handles the context's events (or waits for the thread that does) until
// in->over is set or the deadline passes.
void sHandleEventsUntil(qxusb_in* in, Clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(in->lock);
            if (in->over) {
                return;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return;
        }
        timeval tv;
        tv.tv_sec = static_cast<time_t>(left / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
        const int handled = libusb_handle_events_timeout_completed(in->context, &tv, &in->over);
        if (handled != LIBUSB_SUCCESS && handled != LIBUSB_ERROR_INTERRUPTED) {
            return;  // event handling itself failed: let the caller's bounds apply
        }
    }
}

}  // namespace

qxusb_in* qxusb_in_create(libusb_context* context, libusb_device_handle* handle,
                          uint8_t endpoint, uint8_t* buffer, int size) {
    qxusb_in* in = new (std::nothrow) qxusb_in();
    if (in == nullptr) {
        return nullptr;
    }
    in->transfer = libusb_alloc_transfer(0);
    if (in->transfer == nullptr) {
        delete in;
        return nullptr;
    }
    in->context = context;
    // No time-out: the transfer waits as long as the module is silent; a
    // wait's own bound and a wake end the waiting, not the transfer.
    libusb_fill_bulk_transfer(in->transfer, handle, endpoint, buffer, size, sTransferDone, in, 0);
    return in;
}

void qxusb_in_destroy(qxusb_in** in) {
    if (in == nullptr || *in == nullptr) {
        return;
    }
    qxusb_in* record = *in;
    bool inFlight;
    {
        std::lock_guard<std::mutex> guard(record->lock);
        inFlight = record->inFlight;
        record->woken = false;
        record->over = 0;
    }
    if (inFlight) {
        libusb_cancel_transfer(record->transfer);
        sHandleEventsUntil(record,
                           Clock::now() + std::chrono::milliseconds(QXUSB_IN_CANCEL_WAIT_MS));
        std::lock_guard<std::mutex> guard(record->lock);
        inFlight = record->inFlight;
    }
    if (inFlight) {
        // libusb still holds the transfer: freeing it would let libusb write
        // into freed memory later. Leave it (and its record) to the process.
        *in = nullptr;
        return;
    }
    libusb_free_transfer(record->transfer);
    delete record;
    *in = nullptr;
}

aErr qxusb_in_wait(qxusb_in* in, uint32_t timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    sSubmit(in);
    sHandleEventsUntil(in, deadline);
    std::lock_guard<std::mutex> guard(in->lock);
    if (in->ready) {
        return aErrNone;
    }
    if (in->woken) {
        in->woken = false;
        in->over = 0;
    }
    return aErrNotReady;
}

int qxusb_in_take(qxusb_in* in, int* length) {
    std::lock_guard<std::mutex> guard(in->lock);
    if (!in->ready) {
        *length = 0;
        return LIBUSB_ERROR_TIMEOUT;
    }
    in->ready = false;
    in->over = in->woken ? 1 : 0;
    *length = in->length;
    return in->result;
}

void qxusb_in_wake(qxusb_in* in) {
    {
        std::lock_guard<std::mutex> guard(in->lock);
        in->woken = true;
        in->over = 1;
    }
    // Ends the event handling in progress, whether on this reader or on a
    // thread this reader waits for (which then lets the waiters go).
    libusb_interrupt_event_handler(in->context);
}

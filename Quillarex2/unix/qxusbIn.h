// The libusb back end's bulk IN side: one asynchronous transfer, kept in
// flight while a reader waits, so that the reader sleeps in libusb's event
// handling until data comes, the transfer fails, the time passes or another
// thread wakes it. Whichever thread handles the context's events (this
// reader, a writer in a synchronous transfer, an enumeration) completes the
// transfer; the reader then takes its result.
//
// One thread reads (wait and take); any thread may wake.
#ifndef QUILLAREX_QXUSBIN_H
#define QUILLAREX_QXUSBIN_H

#include <cstdint>

#include "common/aError.h"

struct libusb_context;
struct libusb_device_handle;

typedef struct qxusb_in qxusb_in;

// An IN side for endpoint of an open handle of context, whose transfers land
// in buffer (size bytes, owned by the caller and left alone while no
// transfer is in flight). Null when memory is short.
qxusb_in* qxusb_in_create(libusb_context* context, libusb_device_handle* handle,
                          uint8_t endpoint, uint8_t* buffer, int size);
// Cancels a transfer in flight and waits (about a second at most) until
// libusb gives it back, then frees everything and clears *in. Call it before
// the handle is closed, and not while another thread waits on it.
void qxusb_in_destroy(qxusb_in** in);

// Submits a transfer unless one is in flight or its result is untaken, then
// waits up to timeoutMs: aErrNone when a result is ready to take (a failed
// submission is one), aErrNotReady when the time passed or a wake came (the
// wake is consumed).
aErr qxusb_in_wait(qxusb_in* in, uint32_t timeoutMs);
// Takes the ready result: a libusb error code (LIBUSB_SUCCESS with the bytes
// that landed in the buffer, LIBUSB_ERROR_PIPE for a stalled endpoint,
// LIBUSB_ERROR_NO_DEVICE, ...), with the byte count in *length.
// LIBUSB_ERROR_TIMEOUT with 0 bytes when no result is ready.
int qxusb_in_take(qxusb_in* in, int* length);
// Ends a wait in progress on another thread, or the next one.
void qxusb_in_wake(qxusb_in* in);

#endif

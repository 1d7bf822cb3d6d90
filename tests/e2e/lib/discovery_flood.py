#!/usr/bin/env python3
"""Forged TCP/IP discovery answers at a steady rate, for rigs that check that
a stream of them cannot keep a search going.

    discovery_flood.py FROM TO RATE SECONDS

Sends RATE answers a second from address FROM to the reply port of TO for
SECONDS (or until killed): 16-byte answers as a module sends them, each with a
random serial number and port. Prints "flooding" once the first one is out and,
at the end, "sent N".
"""
import random
import socket
import sys
import time

REPLY_PORT = 9889


def answer(rng):
    serial = rng.randrange(1, 1 << 32)
    port = rng.randrange(1024, 65536)
    data = bytearray(16)
    data[1] = 2
    data[2:4] = port.to_bytes(2, "little")
    data[4:8] = serial.to_bytes(4, "little")
    data[12] = 17
    return bytes(data)


def main():
    source, target, rate, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    rng = random.Random(20240611)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.bind((source, 0))
    start = time.monotonic()
    sent = 0
    announced = False
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= seconds:
            break
        # As many as are due by now: the rate holds even when a sleep
        # oversleeps.
        due = int(elapsed * rate) + 1
        while sent < due:
            tx.sendto(answer(rng), (target, REPLY_PORT))
            sent += 1
        if not announced:
            print("flooding", flush=True)
            announced = True
        time.sleep(0.001)
    print("sent", sent, flush=True)


if __name__ == "__main__":
    main()

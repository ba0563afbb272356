#!/usr/bin/env python3
"""Pushes one upgrade package to the station the way an outside sender does, and reports how
the station ended the connection.

push_package.py PORT --marker HEX [--type N] [--name NAME] [--data FILE] [--size N] [--send N]
                [--flag N] [--chunk N] [--header-bytes N] [--source IP] [--hold-ms N]

Sends the 20-byte header (marker, a byte, the type, two bytes), the 292-byte package block
(name in UTF-8, size big-endian, station flag) and the data, in chunks of --chunk bytes.
--size announces another size than the data's, --send sends only that many data bytes,
--header-bytes sends only the first bytes of the header, --hold-ms pauses half-way through
the data. Then it waits for the station to close and prints "closed MS" (milliseconds after
the last byte sent) or "open" when the station kept the connection for 10 seconds.
"""
import argparse
import socket
import struct
import sys
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--source", default=None)
    p.add_argument("--marker", required=True)
    p.add_argument("--type", type=int, default=2)
    p.add_argument("--name", default="")
    p.add_argument("--data", default=None)
    p.add_argument("--size", type=int, default=None)
    p.add_argument("--send", type=int, default=None)
    p.add_argument("--flag", type=int, default=1)
    p.add_argument("--chunk", type=int, default=4096)
    p.add_argument("--header-bytes", type=int, default=None)
    p.add_argument("--hold-ms", type=int, default=0)
    a = p.parse_args()

    data = open(a.data, "rb").read() if a.data else b""
    size = len(data) if a.size is None else a.size
    header = bytes.fromhex(a.marker) + b"\x00" + bytes([a.type]) + b"\x00\x00"
    name = a.name.encode("utf-8")[:255]
    block = name + b"\x00" * (256 - len(name)) + struct.pack(">i", size) + bytes([a.flag]) + b"\x00" * 31
    assert len(header) == 20 and len(block) == 292

    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if a.source:
        s.bind((a.source, 0))
    s.connect((a.host, a.port))
    payload = header[: a.header_bytes] if a.header_bytes is not None else header + block
    body = data if a.send is None else data[: a.send]
    try:
        for i in range(0, len(payload), a.chunk):
            s.sendall(payload[i:i + a.chunk])
        half = len(body) // 2
        for i in range(0, len(body), a.chunk):
            if a.hold_ms and i <= half < i + a.chunk:
                time.sleep(a.hold_ms / 1000.0)
            s.sendall(body[i:i + a.chunk])
        if a.send is not None:
            s.shutdown(socket.SHUT_WR)  # a sender that gives up half-way
    except OSError:
        pass
    sent_at = time.monotonic()
    s.settimeout(10)
    try:
        while s.recv(4096):
            pass
        print("closed %d" % int((time.monotonic() - sent_at) * 1000))
    except socket.timeout:
        print("open")
    except OSError:
        print("closed %d" % int((time.monotonic() - sent_at) * 1000))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Wraps length-prefixed RTP units ([custom bytes][16-bit length][RTP packet] ...) into a pcap
file of UDP datagrams, one datagram per RTP packet, so that a packet analyser can read them.

usage: rtp_to_pcap.py UNITS_FILE CUSTOM_LENGTH OUT.pcap [UDP_PORT]
"""
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def datagram(payload, port, ident):
    udp = struct.pack("!HHHH", 40000, port, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident & 0xFFFF, 0, 64, 17, 0,
                     bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    eth = bytes([0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 6]) + struct.pack("!H", 0x0800)
    return eth + ip + udp


def main():
    units = open(sys.argv[1], "rb").read()
    custom = int(sys.argv[2])
    out = sys.argv[3]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 5004
    frames = []
    at = 0
    while at < len(units):
        at += custom
        if at + 2 > len(units):
            sys.exit("truncated unit header")
        (length,) = struct.unpack("!H", units[at:at + 2])
        at += 2
        if at + length > len(units):
            sys.exit("truncated RTP packet")
        frames.append(units[at:at + length])
        at += length
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, rtp in enumerate(frames):
            pkt = datagram(rtp, port, i)
            f.write(struct.pack("<IIII", 1000 + i // 1000, (i % 1000) * 1000, len(pkt), len(pkt)))
            f.write(pkt)
    print(len(frames))


if __name__ == "__main__":
    main()

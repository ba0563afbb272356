#!/usr/bin/env python3
"""Writes one QZPT I picture whose MPEG-4 video object layer is laid out as the maker's encoders
write it, field by field as ISO/IEC 14496-2 orders them.

usage: qzptvol.py OUT_FILE LAYOUT RESOLUTION INCREMENT [USER_RATE [H:M:S]]

LAYOUT 1: object layer identifier (version 2, priority 1), no control parameters; fixed rate
          with a time increment of as many bits as the resolution needs.
LAYOUT 2: no object layer identifier, control parameters (4:2:0, low delay, no VBV).
LAYOUT 3: identifier (version 2, priority 0), no control parameters.
LAYOUT 4: identifier (version 2, priority 4), control parameters.
USER_RATE (0..255) adds a user-data block whose 7th byte is that rate; H:M:S adds a group of VOPs.
The output ends with the next frame's start word, so the picture is complete.
"""
import struct
import sys


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, count, value):
        for k in range(count - 1, -1, -1):
            self.bits.append((value >> k) & 1)

    def bytes(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, b[k:k + 8])), 2) for k in range(0, len(b), 8))


def vol(layout, resolution, increment):
    b = Bits()
    b.put(1, 0)            # random_accessible_vol
    b.put(8, 1)            # video_object_type_indication: simple object
    identifier = layout in (1, 3, 4)
    b.put(1, int(identifier))
    if identifier:
        b.put(4, 2)        # video_object_layer_verid
        b.put(3, {1: 1, 3: 0, 4: 4}[layout])  # video_object_layer_priority
    b.put(4, 1)            # aspect_ratio_info: square pixels
    control = layout in (2, 4)
    b.put(1, int(control))
    if control:
        b.put(2, 1)        # chroma_format 4:2:0
        b.put(1, 1)        # low_delay
        b.put(1, 0)        # vbv_parameters
    b.put(2, 0)            # video_object_layer_shape: rectangular
    b.put(1, 1)            # marker
    b.put(16, resolution)  # vop_time_increment_resolution
    b.put(1, 1)            # marker
    b.put(1, 1)            # fixed_vop_rate
    b.put(max(1, (resolution - 1).bit_length()), increment)  # fixed_vop_time_increment
    b.put(1, 1)
    b.put(13, 352)         # video_object_layer_width
    b.put(1, 1)
    b.put(13, 288)         # video_object_layer_height
    b.put(1, 1)
    b.put(1, 0)            # interlaced
    b.put(1, 1)            # obmc_disable
    return b.bytes()


def main():
    if len(sys.argv) not in (5, 6, 7):
        sys.stderr.write(__doc__)
        return 2
    layout, resolution, increment = (int(v) for v in sys.argv[2:5])
    body = b"\x00\x00\x01\xB0\x01\x00\x00\x01\xB5\x09\x00\x00\x01\x00"
    body += b"\x00\x00\x01\x20" + vol(layout, resolution, increment)
    if len(sys.argv) > 5:
        body += b"\x00\x00\x01\xB2" + b"QZ\x11\x22\x33\x44" + bytes([int(sys.argv[5])]) + b"\x55"
    if len(sys.argv) > 6:
        h, m, s = (int(v) for v in sys.argv[6].split(":"))
        g = Bits()
        g.put(5, h), g.put(6, m), g.put(1, 1), g.put(6, s), g.put(1, 0), g.put(1, 0)
        body += b"\x00\x00\x01\xB3" + g.bytes()
    body += b"\x00\x00\x01\xB6" + bytes([0x00, 0x10, 0x20, 0x30]) + bytes(16)
    with open(sys.argv[1], "wb") as f:
        f.write(b"QZPT" + struct.pack("<I", len(body)) + body + b"QZPT" + bytes(12))
    return 0


if __name__ == "__main__":
    sys.exit(main())

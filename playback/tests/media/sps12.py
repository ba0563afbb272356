#!/usr/bin/env python3
"""Gives every sequence parameter set of an H.264 stream (Annex B, a profile without the chroma
fields) the length another maker's recorder writes, 12 bytes: its fields up to the VUI, then a
VUI of display information only (sample aspect ratio, chroma sample location), so that the
pictures decode as before. usage: sps12.py IN OUT"""
import itertools
import re
import sys

LENGTH = 12


def bits_of(data):
    return "".join(format(c, "08b") for c in data)


def unescape(b):
    return re.sub(b"\x00\x00\x03", b"\x00\x00", b)


def escape(b):
    out, zeros = bytearray(), 0
    for c in b:
        if zeros >= 2 and c <= 3:
            out.append(3)
            zeros = 0
        out.append(c)
        zeros = zeros + 1 if c == 0 else 0
    return bytes(out)


class Reader:
    def __init__(self, bits):
        self.bits, self.pos = bits, 0

    def u(self, n):
        v = int(self.bits[self.pos:self.pos + n] or "0", 2)
        self.pos += n
        return v

    def ue(self):
        zeros = 0
        while self.u(1) == 0:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)


def ue(v):
    code = format(v + 1, "b")
    return "0" * (len(code) - 1) + code


def fields_before_vui(rbsp):
    r = Reader(bits_of(rbsp))
    assert r.u(8) in (66, 77, 88), "a profile with chroma fields"
    r.u(16)
    r.ue()
    r.ue()
    poc = r.ue()
    if poc == 0:
        r.ue()
    elif poc == 1:
        r.u(1)
        r.ue()
        r.ue()
        for _ in range(r.ue()):
            r.ue()
    r.ue()
    r.u(1)
    r.ue()
    r.ue()
    if r.u(1) == 0:
        r.u(1)
    r.u(1)
    if r.u(1):
        for _ in range(4):
            r.ue()
    return r.bits[:r.pos]


def vuis():
    """VUIs of display information only (each value the one a decoder assumes without it, but the
    chroma sample location), of many lengths."""
    for sar, overscan, signal, loc in itertools.product((None, 1), (False, True), (None, False, True),
                                                        itertools.product(range(6), repeat=2)):
        v = "1"  # vui_parameters_present_flag
        v += "0" if sar is None else "1" + format(sar, "08b")  # aspect_ratio_idc 1: square samples
        v += "10" if overscan else "0"  # overscan_info_present_flag, overscan_appropriate_flag
        if signal is None:
            v += "0"
        else:
            # video_format 5 (unspecified), limited range, colour description unspecified (2)
            v += "1" + "101" + "0" + ("1" + format(2, "08b") * 3 if signal else "0")
        v += "1" + ue(loc[0]) + ue(loc[1])  # chroma_loc_info_present_flag
        v += "0" * 5  # timing, NAL HRD, VCL HRD, pic_struct, bitstream restriction
        yield v


def sized(nal):
    head = fields_before_vui(unescape(nal[1:]))
    for vui in vuis():
        bits = head + vui + "1"
        bits += "0" * (-len(bits) % 8)
        body = escape(bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8)))
        if 1 + len(body) == LENGTH:
            return nal[:1] + body
    raise SystemExit("no VUI gives the length")


data = open(sys.argv[1], "rb").read()
out = bytearray()
marks = [m.start() for m in re.finditer(b"\x00\x00\x01", data)]
for k, i in enumerate(marks):
    end = marks[k + 1] if k + 1 < len(marks) else len(data)
    nal = data[i + 3:end]
    if k + 1 < len(marks):
        nal = nal.rstrip(b"\x00")
    if nal and nal[0] & 0x1F == 7:
        nal = sized(nal)
    out += b"\x00\x00\x00\x01" + nal
open(sys.argv[2], "wb").write(out)

#!/usr/bin/env python3
"""Writes an ASF file whose video stream carries another maker's private frames.

usage: makerasf.py KIND ES_FILE OUT_FILE [--single] [--packet N]

KIND is "hik" (every video object: a group header and one video block, FourCC "HKH4"),
"hikps" (every video object: a program stream pack with the access unit, a stream map in
front of key frames, FourCC "HKH4") or "h264" (the access units as
they are, FourCC "H264") or "h264-ps" (as "h264", with the first key frame's parameter sets
in an object of their own in front of it), "n264" (every access unit's units behind the length
bytes of another maker's encoder, FourCC "N264") or "n264-ps" (as "n264", split as "h264-ps"). ES_FILE is H.264 Annex B with access-unit delimiters (25 frames a
second). A second ASF stream carries 160 bytes of audio (A-law, 8000 Hz) after every frame.

Objects are cut into payloads at packet boundaries. Packets hold several payloads each, or
one payload each with --single. The file is what any ASF reader takes: ffprobe lists one
packet per media object.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import makerstreams as ms  # noqa: E402

AUDIO = bytes(range(160))


guid = ms.guid  # GUID text as published -> bytes as stored


HEADER = guid("75B22630-668E-11CF-A6D9-00AA0062CE6C")
DATA = guid("75B22636-668E-11CF-A6D9-00AA0062CE6C")
FILE_PROPS = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365")
STREAM_PROPS = guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365")
HEADER_EXT = guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365")
HEADER_EXT_RESERVED = guid("ABD3D211-A9BA-11CF-8EE6-00C00C205365")
VIDEO_MEDIA = guid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B")
AUDIO_MEDIA = guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B")
NO_CORRECTION = guid("20FB5700-5B55-11CF-A8FD-00805F5C442B")
FILE_ID = bytes(range(16))


def obj(g, body):
    return g + struct.pack("<Q", 24 + len(body)) + body


def stream_props(media, number, specific):
    body = media + NO_CORRECTION + struct.pack("<QIIHI", 0, len(specific), 0, number, 0) + specific
    return obj(STREAM_PROPS, body)


def hik_frames(aus):
    """Group header (picture size given in the group, no file header needed) and one video block."""
    out = []
    packed = (26 << 26) | (3 << 22) | (4 << 17) | (5 << 12) | (6 << 6) | 7
    for n, au in enumerate(aus):
        key = n % 5 == 0
        g = bytearray(48)
        struct.pack_into("<I", g, 0, 1)
        struct.pack_into("<IIIII", g, 12, 0x1000, 0x1001, ms.W | (ms.H << 16), 0x1001, 0x1000 + 25)
        struct.pack_into("<I", g, 44, packed)
        b = bytearray(20)
        struct.pack_into("<H", b, 0, 0x1003 if key else 0x1004)
        struct.pack_into("<I", b, 8, 0x20 if n == 1 else 0)  # the second frame is progressive
        struct.pack_into("<I", b, 16, len(au))
        out.append((key, bytes(g) + bytes(b) + au))
    return out


def pes(sid, pts, payload):
    assert len(payload) < 65000
    h = bytes([0, 0, 1, sid, 0, 0, 0x84, 0x80, 6])
    h += bytes([0x21 | ((pts >> 29) & 0x0E), (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1, (pts >> 7) & 0xFF,
                ((pts << 1) | 1) & 0xFF, 0])
    p = bytearray(h + payload)
    struct.pack_into(">H", p, 4, len(p) - 6)
    return bytes(p)


def stream_map():
    video = bytes([0x42, 14, 0, 0, 0, 0]) + struct.pack(">HH", ms.W, ms.H) + bytes([0x80, 0, 0, 0, 3600 >> 7 & 0xFF,
                                                                                       (3600 << 1) & 0xFF])
    audio = bytes([0x43, 9, 0, 0, 0]) + struct.pack(">I", 8000 << 2)[1:] + struct.pack(">I", 64000 << 2)[1:]
    es = bytes([0x1B, 0xE0]) + struct.pack(">H", len(video)) + video
    es += bytes([0x90, 0xC0]) + struct.pack(">H", len(audio)) + audio
    m = bytearray(bytes([0, 0, 1, 0xBC, 0, 0, 0x80, 0x01, 0, 0]) + struct.pack(">H", len(es)) + es + bytes(4))
    struct.pack_into(">H", m, 4, len(m) - 6)
    return bytes(m)


def hikps_frames(aus):
    out = []
    for n, au in enumerate(aus):
        key = n % 5 == 0
        pack = bytes([0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xFE, 0xFF, 0xFF]) + struct.pack(">I", n + 1)
        pts = 90000 + 3600 * n
        body = pack + (stream_map() if key else b"") + pes(0xE0, pts, au)
        out.append((key, body))
    return out


def parameter_sets_first(aus):
    """The delimiter, SPS and PPS of the first access unit as a key frame of their own."""
    first = aus[0]
    slice_at = min(first.find(b"\x00\x00\x01\x65"), first.find(b"\x00\x00\x01\x06") if b"\x00\x00\x01\x06" in first
                   else len(first))
    head = first[:slice_at].rstrip(b"\x00")
    rest = first[len(head):]
    rest = b"\x00\x00\x00\x01" + rest.lstrip(b"\x00")[1:] if rest.startswith(b"\x00\x00\x00\x01") else rest
    return [(True, head), (True, rest)] + [(n % 5 == 0, au) for n, au in enumerate(aus) if n > 0]


def packets(objects, size, single):
    """objects: (stream, number, key, time, bytes). Returns the data packets of `size` bytes."""
    out = []
    # error correction (2 bytes), length type flags, property flags, padding (word), send time, duration
    fixed = 3 + 2 + 2 + 4 + 2
    per_payload = 1 + 1 + 4 + 1 + 8  # stream, object number, offset, replicated length, replicated data
    pending = []  # payloads of the packet being filled
    room = size - fixed - (0 if single else 1)

    def flush():
        nonlocal pending, room
        if not pending:
            return
        body = b""
        for (stream, number, key, time, offset, total, chunk) in pending:
            body += bytes([(0x80 if key else 0) | stream, number & 0xFF]) + struct.pack("<IB", offset, 8)
            body += struct.pack("<II", total, time)
            if not single:
                body += struct.pack("<H", len(chunk))
            body += chunk
        flags = 0x10 | (0 if single else 1)
        head = bytes([0x82, 0, 0, flags, 0x5D])
        padding = size - fixed - (0 if single else 1) - len(body)
        head += struct.pack("<HIH", padding, pending[0][3], 40)
        if not single:
            head += bytes([0x80 | len(pending)])
        pk = head + body + bytes(padding)
        assert len(pk) == size
        out.append(pk)
        pending = []
        room = size - fixed - (0 if single else 1)

    for (stream, number, key, time, data) in objects:
        offset = 0
        while offset < len(data):
            cost = per_payload + (0 if single else 2)
            if room - cost < 16 or (single and pending):
                flush()
            n = min(len(data) - offset, room - cost)
            assert len(pending) < 63
            pending.append((stream, number, key, time, offset, len(data), data[offset:offset + n]))
            room -= cost + n
            offset += n
    flush()
    return out


def asf(frames, fourcc, single, size):
    objects = []
    for n, (key, data) in enumerate(frames):
        objects.append((1, n, key, 40 * n, data))
        objects.append((2, n, True, 40 * n, AUDIO))
    pks = packets(objects, size, single)

    bih = struct.pack("<IiiHH4sIiiII", 40, ms.W, ms.H, 1, 24, fourcc, ms.W * ms.H * 3, 0, 0, 0, 0)
    video = struct.pack("<IIBH", ms.W, ms.H, 2, len(bih)) + bih
    wave = struct.pack("<HHIIHHH", 6, 1, 8000, 8000, 1, 8, 0)
    duration = 40 * len(frames) * 10000
    fp = FILE_ID + struct.pack("<QQQQQQIIII", 0, 0, len(pks), duration, duration, 0, 2, size, size, 1000000)
    ext = HEADER_EXT_RESERVED + struct.pack("<HI", 6, 0)
    children = [obj(FILE_PROPS, fp), stream_props(VIDEO_MEDIA, 1, video), stream_props(AUDIO_MEDIA, 2, wave),
                obj(HEADER_EXT, ext)]
    body = struct.pack("<IBB", len(children), 1, 2) + b"".join(children)
    header = obj(HEADER, body)
    data = obj(DATA, FILE_ID + struct.pack("<QBB", len(pks), 1, 1) + b"".join(pks))
    out = bytearray(header + data)
    struct.pack_into("<Q", out, 30 + 24 + 16, len(out))  # file size, in the first child
    return bytes(out)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    single = "--single" in sys.argv
    size = 1000
    if "--packet" in sys.argv:
        size = int(sys.argv[sys.argv.index("--packet") + 1])
        args.remove(str(size))
    kinds = {"hik": (hik_frames, b"HKH4"), "hikps": (hikps_frames, b"HKH4"),
             "h264": (lambda aus: [(n % 5 == 0, au) for n, au in enumerate(aus)], b"H264"),
             "h264-ps": (parameter_sets_first, b"H264"),
             "n264": (lambda aus: [(n % 5 == 0, ms.liyuan_body(au)) for n, au in enumerate(aus)], b"N264"),
             "n264-ps": (lambda aus: [(key, ms.liyuan_body(o)) for key, o in parameter_sets_first(aus)], b"N264")}
    if len(args) != 3 or args[0] not in kinds:
        sys.stderr.write(__doc__)
        return 2
    with open(args[1], "rb") as f:
        aus = ms.access_units(f.read())
    make, fourcc = kinds[args[0]]
    with open(args[2], "wb") as f:
        f.write(asf(make(aus), fourcc, single, size))
    return 0


if __name__ == "__main__":
    sys.exit(main())

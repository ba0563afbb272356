#!/usr/bin/env python3
"""Writes other makers' private recorder streams around an H.264 elementary stream.

usage: makerstreams.py FORMAT ES_FILE OUT_FILE

ES_FILE is H.264 (Annex B with access-unit delimiters), or MPEG-4 part 2 for "qzpt", "hb",
"hb-gap" (HB chunks with one chunk number skipped), "ifv-m4s2" (an IFV file naming "M4S2") and
"dali-mp4". "dali-bare" is "dali" without its marker.

Each access unit of ES_FILE (Annex B with access-unit delimiters) becomes one video frame; some
formats get an audio frame of 160 bytes after every video frame.

Besides other makers' streams: "qzps" (the maker's program stream), "new", "new192", "new193" (the
maker's older recorder format in its three header layouts), "star-qzav", "star-hik", "star-svh4"
(Star files whose pictures embed QZAV frames, another maker's blocks or program-stream packs, or
length-prefixed units), "ssav-ps" (SSAV blocks around a program stream) and "hikps" (that program
stream alone).
"""
import struct
import sys


def access_units(es):
    marks = []
    i = es.find(b"\x00\x00\x00\x01\x09")
    while i >= 0:
        marks.append(i)
        i = es.find(b"\x00\x00\x00\x01\x09", i + 5)
    marks.append(len(es))
    return [es[marks[k]:marks[k + 1]] for k in range(len(marks) - 1)]


AUDIO = bytes(range(160))
W, H = 176, 144


def dali(aus, marker=b"DALI264"):
    out = marker
    for n, au in enumerate(aus):
        hdr = b"\x55\xAA\xAA\x55" + struct.pack(">I", n) + struct.pack(">I", 0) + b"\x00\x01\x00\x00"
        hdr += struct.pack(">I", 1700000000 + n) + struct.pack(">I", len(au))
        out += hdr + au
    return out


def dali_mp4(pics):
    """The maker's MPEG-4 mode: a "DALIMP4" marker, 16-byte headers with the body length at 14."""
    out = b"DALIMP4"
    for n, pic in enumerate(pics):
        out += b"\x55\xAA\xAA\x55" + struct.pack(">II", n, 0) + b"\x00" + bytes([n % 2]) + struct.pack(">H", len(pic)) + pic
    return out + b"\x55\xAA\xAA\x55" + bytes(20)


def dvr(aus):
    out = b""
    for n, au in enumerate(aus):
        word = b"\x10\x00\x09\x02" if n % 2 == 0 else b"\x90\x00\x09\x02"
        out += word + struct.pack("<I", len(au)) + bytes(8) + au
    return out


def hengyi(aus):
    out = b"\x00\x00\x01\xC6" + bytes(6) + struct.pack("<HH", 30, 8000) + bytes(5)
    for au in aus:
        out += b"\x00\x00\x01\xC7\x01" + bytes(9) + struct.pack("<I", len(au) + 4) + bytes(4) + au
        out += b"\x00\x00\x01\xC7\x08" + bytes(9) + struct.pack("<I", len(AUDIO) + 4) + bytes(4) + AUDIO
    return out


def huanghe(aus):
    out = b""
    for n, au in enumerate(aus):
        hdr = bytearray(44)
        hdr[0:4] = b"\x00\x00\x01\x0B"
        struct.pack_into("<I", hdr, 4, len(au) + 32)
        struct.pack_into("<HHH", hdr, 22, W, H, 0)
        struct.pack_into("<H", hdr, 28, 30)
        struct.pack_into("<I", hdr, 36, 40 * n)
        out += bytes(hdr) + au
    return out


def langchi(aus):
    out = b""
    for n, au in enumerate(aus):
        launch = n != 1  # the second frame without the marker takes its picture from the key frame
        hdr = bytearray(60 if launch else 28)
        hdr[0:4] = b"\x00\x00\x01\xB3"
        struct.pack_into("<I", hdr, 4, 40 * n)
        struct.pack_into("<I", hdr, 12, 1)
        struct.pack_into("<I", hdr, 20, len(au))
        if launch:
            hdr[28:41] = b"LAUNCHDIGITAL"
            hdr[48:52] = b"H264"
            struct.pack_into("<HH", hdr, 56, W, H)
        frame = bytes(hdr) + au
        out += frame
        ahdr = bytearray(28)
        ahdr[0:4] = b"\x00\x00\x01\xB3"
        struct.pack_into("<I", ahdr, 12, 16)
        struct.pack_into("<I", ahdr, 24, len(AUDIO))
        out += bytes(ahdr) + AUDIO
    return out + b"\x00\x00\x01\xB3" + bytes(84)


def lvff(aus):
    out = b""
    for n, au in enumerate(aus):
        out += b"00dc" + struct.pack("<II", len(au) + 8, 40 * n) + bytes(2) + struct.pack("<H", 25) + au
    return out


def mdvrx(aus):
    out = b""
    for n, au in enumerate(aus):
        key = n % 5 == 0
        hdr = bytearray(168 if key else 64)
        hdr[0:4] = b"00dc" if key else b"01dc"
        hdr[4:8] = b"H264"
        out += bytes(hdr) + au
    return out + b"03wb" + bytes(200)


def pu8000(aus):
    out = b""
    for au in aus:
        out += struct.pack("<IIIII", 1, 1, 0, 0, len(au)) + b"\x00\x05\x00\x00" + au
        out += struct.pack("<IIIII", 1, 1, 0, 0, len(AUDIO)) + b"\x00\x00\x00\x00" + AUDIO
    return out


def sanli(aus):
    out = b""
    for au in aus:
        hdr = bytearray(32)
        hdr[0:4] = b"\x00\x0D\x53\x54"
        struct.pack_into("<I", hdr, 4, len(au))
        hdr[15] = 1
        out += bytes(hdr) + au
    return out


def tdwy(aus):
    out = b""
    for n, au in enumerate(aus):
        seq = n + (10 if n >= 4 else 0)  # a gap after the fourth frame
        hdr = bytearray(32)
        hdr[0:4] = b"\x00\x00\x00\x02"
        struct.pack_into("<III", hdr, 12, seq, 40 * n, len(au))
        out += bytes(hdr) + au
        out += b"\x00\x01\xA0\x00" + AUDIO * 2
    return out + b"\x00\x00\x00\x02" + bytes(40)


def zwsj(aus):
    out = b""
    for n, au in enumerate(aus):
        out += bytes([0x4A, 0x56, 0x00, n & 0xFF]) + bytes(4) + au
    return out + b"\x4A\x56\x00\x00"


def hik(aus):
    fh = bytearray(40)
    fh[0:4] = b"HKH4"
    struct.pack_into("<HHHI", fh, 18, 0x1001, 0x1001, 16, 8000)  # codec/standard, channels, bits, rate
    struct.pack_into("<H", fh, 32, 0x7111)
    out = bytes(fh)

    def block(kind, data, flags=0):
        h = bytearray(20)
        struct.pack_into("<H", h, 0, kind)
        struct.pack_into("<I", h, 8, flags)
        struct.pack_into("<I", h, 16, len(data))
        return bytes(h) + data

    def group(kind, blocks, packed):
        g = bytearray(48)
        struct.pack_into("<I", g, 0, 1)
        struct.pack_into("<IIIII", g, 12, kind, 0x1000 + blocks, 0x1002, 0x1001, 0x1000 + 25)
        struct.pack_into("<I", g, 44, packed)
        return bytes(g)

    packed = (26 << 26) | (3 << 22) | (4 << 17) | (5 << 12) | (6 << 6) | 7
    for n, au in enumerate(aus):
        kind = 0x1003 if n % 5 == 0 else 0x1004
        if n == 3:
            # another block kind between two video blocks: skipped
            out += group(0x1000, 3, packed) + block(kind, au) + block(0x2001, b"x" * 40) + block(0x1004, b"abcd")
            continue
        out += group(0x1000, 2, packed) + block(kind, au) + block(0x1001, AUDIO)
    return out + group(0x1001, 0, packed)


def h3c(aus):
    def block(kind, data, end):
        h = bytearray(24)
        h[0:4] = b"\x57\x13\x00\x00"
        h[12] = 0x80 if end else 0
        h[17] = kind
        struct.pack_into("<H", h, 18, len(data))
        return bytes(h) + data

    out = b""
    for au in aus:
        half = len(au) // 2  # every picture in two blocks, the mark on the second
        out += block(6, au[:half], False) + block(6, au[half:], True) + block(0, AUDIO, True)
    return out


def nal_units(au):
    """NAL units of an access unit, without their start codes."""
    out = []
    i = au.find(b"\x00\x00\x01")
    while i >= 0:
        j = au.find(b"\x00\x00\x01", i + 3)
        unit = au[i + 3:j if j >= 0 else len(au)]
        if j >= 0:
            unit = unit.rstrip(b"\x00")
        out.append(unit)
        i = j
    return out


def liyuan_body(au):
    """The units of an access unit, each behind the maker's four length bytes."""
    body = b""
    for unit in nal_units(au):
        kind = unit[0] & 0x1F
        n = len(unit) + 4
        if kind in (1, 5) and unit[1] < 0x81:
            prefix = bytes([0]) + struct.pack("<H", n - 1) + b"\x00"
        elif kind in (1, 5, 8):
            prefix = struct.pack("<H", n) + b"\x00\x00"
        else:
            prefix = bytes(4)  # delimiter, SEI: stepped over
        body += prefix + b"\x00\x00\x00\x01" + unit
    return body


def liyuan(aus):
    out = b""
    for au in aus:
        body = liyuan_body(au)
        hdr = bytearray(16)
        hdr[0:4] = b"NWJK"
        struct.pack_into("<I", hdr, 4, len(body))
        hdr[11] = 0x40
        out += bytes(hdr) + body + b"nwjk"
    return out + b"NWJK" + bytes(12)


def kaer(aus):
    out = b""
    for n, au in enumerate(aus):
        fid = struct.pack("<H", 2 * n)
        for unit in nal_units(au):
            payload = b"\x00\x00\x00\x01" + unit
            out += fid + bytes(6) + bytes([(4 * n) % 100, ord("V")]) + struct.pack("<H", len(payload)) + payload
        payload = b"\x00\x00\x00\x01" + AUDIO
        out += struct.pack("<H", 2 * n + 1) + bytes(6) + bytes([(4 * n) % 100, ord("P")]) + struct.pack("<H", len(payload)) + payload
    payload = b"\x00\x00\x00\x01" + AUDIO
    return out + b"\xFF\xFF" + bytes(6) + bytes([0, ord("P")]) + struct.pack("<H", len(payload)) + payload


def star(aus, fourcc=b"h264", wrap=None):
    """Index blocks of four entries: two pictures, an audio entry without bytes and one with.
    wrap(n, au) gives the bytes stored for picture n (the access unit itself by default)."""
    out = b""
    for k in range(0, len(aus), 2):
        pair = aus[k:k + 2]
        entries = b""
        frames = b""
        for j, au in enumerate(pair):
            n = k + j
            kind = 3 if n % 5 == 0 else 2
            data = wrap(n, au) if wrap else au
            cc = fourcc(n) if callable(fourcc) else fourcc
            entries += struct.pack("<II4sHHHH", len(data), 40 * j, cc, 0, W, H, kind)
            frames += data
        entries += struct.pack("<II4sHHHH", 0, 0, b"G711", 0, 0, 0, 1)  # listed without bytes
        entries += struct.pack("<II4sHHHH", len(AUDIO), 20, b"G711", 0, 0, 0, 1)
        frames += AUDIO
        hdr = b"FGGF" + bytes(4) + struct.pack("<I", 1000 * k) + bytes(4) + struct.pack("<HH", 4, 0)
        out += hdr + entries + frames
    return out


def qzav_frame(n, au):
    """One QZAV frame around an access unit: key frames carry the picture size and codec items."""
    key = n % 5 == 0
    items = b""
    if key:
        items = struct.pack("<BBHHH", 0x82, 2, 0, W, H) + bytes([0x81, 0, 2, 25])
    total = 24 + len(items) + len(au) + 8
    head = bytearray(b"QZAV" + bytes([0xFD if key else 0xFC, 0, 0, 0]))
    head += struct.pack("<IIIH", 100 + n, total, packed(2016, 3, 3, 12, 30, 45), 7 + 40 * n)
    head.append(len(items))
    head.append(sum(head) & 0xFF)
    return bytes(head) + items + au + b"qzav" + struct.pack("<I", total)


def hik_group_frame(n, au):
    """A group header and one video block: the picture size is given in the group itself."""
    g = bytearray(48)
    struct.pack_into("<I", g, 0, 1)
    struct.pack_into("<IIIII", g, 12, 0x1000, 0x1001, W | (H << 16), 0x1001, 0x1000 + 25)
    blk = bytearray(20)
    struct.pack_into("<H", blk, 0, 0x1003 if n % 5 == 0 else 0x1004)
    struct.pack_into("<I", blk, 16, len(au))
    return bytes(g) + bytes(blk) + au


def pts_bytes(prefix, pts):
    return bytes([(prefix << 4) | ((pts >> 29) & 0x0E) | 1, (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1,
                  (pts >> 7) & 0xFF, ((pts << 1) & 0xFE) | 1])


def pes(stream_id, payload, pts=None):
    head = bytes([0x80, 0x00, 0]) if pts is None else bytes([0x80, 0x80, 5]) + pts_bytes(2, pts)
    return b"\x00\x00\x01" + bytes([stream_id]) + struct.pack(">H", len(head) + len(payload)) + head + payload


PACK = b"\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x00\x00\x03\xF8"


def ps_frame(n, au):
    """A program-stream pack with the picture in one PES packet; the stream map (H.264 on 0xE0)
    only in key frames."""
    body = b"\xE1\xFF" + struct.pack(">HH", 0, 4) + b"\x1B\xE0\x00\x00" + bytes(4)
    psm = b"\x00\x00\x01\xBC" + struct.pack(">H", len(body)) + body
    # Aligned data, a PTS and the maker's last header byte: no flags (the picture ends here).
    head = bytes([0x84, 0x80, 6]) + pts_bytes(2, 3600 * n) + b"\xFC"
    video = b"\x00\x00\x01\xE0" + struct.pack(">H", len(head) + len(au)) + head + au
    return PACK + (psm if n % 5 == 0 else b"") + video


def hik_mixed(n, au):
    """Pictures 0, 3, 5 and 8 as program-stream packs, the others as private blocks."""
    return ps_frame(n, au) if n % 5 in (0, 3) else hik_group_frame(n, au)


def star_qzav(aus):
    return star(aus, b"QZH4", qzav_frame)


def star_hik(aus):
    return star(aus, b"HKH4", hik_mixed)


def star_svh4(aus):
    return star(aus, b"SVH4", lambda n, au: liyuan_body(au))


def qzps(aus):
    """The maker's program stream: one pack per frame; key frames carry the stream map with the
    "QZES" descriptors; a picture is spread over three PES packets; an audio pack after each
    picture. PTS 90000 + 3600 n for picture n and its audio."""
    when = packed(2016, 12, 31, 23, 59, 59)
    video = b"QZES" + struct.pack(">HHHHHH", 1, 8, W + 4660, H + 4660, 250, 10) + struct.pack("<I", when)
    audio = b"QZES" + struct.pack(">HHIHH", 1, 14, 8000 + 4660, 16 + 4660, 1 + 4660) + struct.pack("<I", when)
    entries = bytes([0x1B, 0xE0]) + struct.pack(">H", 20) + video + bytes([0x90, 0xC0]) + struct.pack(">H", 20) + audio
    body = b"\xE1\xFF" + struct.pack(">H", 0) + struct.pack(">H", len(entries)) + entries + bytes(4)
    psm = b"\x00\x00\x01\xBC" + struct.pack(">H", len(body)) + body
    system = b"\x00\x00\x01\xBB\x00\x0C\x80\xCC\xF5\x04\xE1\x7F\xE0\xE0\xE8\xC0\xC0\x20"
    out = b""
    for n, au in enumerate(aus):
        pts = 90000 + 3600 * n
        a, b = len(au) // 3, 2 * len(au) // 3
        out += PACK + (psm + system if n % 5 == 0 else b"")
        out += pes(0xE0, au[:a], pts) + pes(0xE0, au[a:b]) + pes(0xE0, au[b:])
        out += PACK + pes(0xC0, bytes((n + k) & 0xFF for k in range(160)), pts)
    return out


def packed(year, month, day, hour, minute, second):
    return ((year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second


def new(aus, sub=4, lead=0):
    """The maker's "new" format. Sub-type 4: 16-byte I headers (0x1FD), 8-byte P headers (0x1FC);
    192: 16-byte I headers (0x1FC), 8-byte P headers (0x1FD); 193: 20-byte I headers (0x1FD),
    12-byte P headers (0x1FC). `lead` audio frames come before the first picture."""
    audio = b"\x00\x00\x01\xF0" + bytes([14, 0]) + struct.pack("<H", len(AUDIO)) + AUDIO
    i_word, p_word = {4: (0xFD, 0xFC), 192: (0xFC, 0xFD), 193: (0xFD, 0xFC)}[sub]
    out = audio * lead
    for n, au in enumerate(aus):
        length = struct.pack("<I", len(au))[:3] + b"\x00"
        if n % 5 == 0:
            hdr = b"\x00\x00\x01" + bytes([i_word, 0, 25, W // 8, H // 8])
            hdr += struct.pack("<I", packed(2036, 5, 6, 7, 8, 9)) + length
            if sub == 193:
                hdr += b"\xAA" * 4
        else:
            hdr = b"\x00\x00\x01" + bytes([p_word]) + length + (b"\xAA" * 4 if sub == 193 else b"")
        out += hdr + au + audio
    return out + b"\x00\x00\x01\xFC" + bytes(4)


def m4v_pictures(es):
    """Pictures of an MPEG-4 part 2 stream: each VOP with the headers in front of it."""
    pics, start, i = [], 0, 0
    while True:
        i = es.find(b"\x00\x00\x01\xB6", i)
        if i < 0:
            break
        j = es.find(b"\x00\x00\x01\xB6", i + 4)
        if j < 0:
            pics.append(es[start:])
            break
        # the next picture's headers (VOS, VOL, GOV) start at the first start code behind this VOP
        k = i + 4
        nxt = j
        for code in (b"\x00\x00\x01\xB0", b"\x00\x00\x01\xB3", b"\x00\x00\x01\x00", b"\x00\x00\x01\x20"):
            c = es.find(code, k, j)
            if 0 <= c < nxt:
                nxt = c
        pics.append(es[start:nxt])
        start, i = nxt, j
    return pics


def qzpt(pics):
    out = b""
    for pic in pics:
        out += b"QZPT" + struct.pack("<I", len(pic)) + pic
        out += b"\x00\x00\x01\xF0" + bytes([14, 0]) + struct.pack("<H", len(AUDIO)) + AUDIO
    return out + b"QZPT" + bytes(12)


def hb(es, skip=None):
    out = b""
    chunks = [es[k:k + 1024] for k in range(0, len(es), 1024)]
    number = 1
    for n, c in enumerate(chunks):
        c = c.ljust(1024, b"\x00")
        if skip is not None and n == skip:
            number += 1  # a lost chunk
        hdr = b"\x00\x00\x01\xF2" + bytes([0, 25 << 3]) + struct.pack("<H", (W // 16) << 3 | (H // 16) << 9)
        hdr += struct.pack(">I", 1700000000) + struct.pack("<I", number)
        out += hdr + c
        number += 1
    return out + b"\x00\x00\x01\xF2" + bytes(1040)


def guid(text):
    a, b, c, d, e = text.split("-")
    return struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d + e)


def ifv(aus, codec=b"H264"):
    """IFV file: four header objects, then one index chunk per two frames, frames at the end."""
    o1 = bytearray(68); o1[0:16] = guid("abd3d211-a9ba-11cf-8ee6-00c00c205365")
    o2 = bytearray(56); o2[0:16] = guid("86d15241-311d-11d0-a3a4-00a0c90348f6")
    o3 = bytearray(48); o3[0:16] = guid("4b1acbe3-100b-11d0-a39b-00a0c90348f6")
    o4 = bytearray(28); o4[0:16] = guid("4cfedb20-75f6-11cf-9c0f-00a0c90349cb")
    for o in (o1, o2, o3, o4):
        struct.pack_into("<I", o, 16, len(o))
    struct.pack_into("<I", o2, 20, 1000)
    o2[36:40] = codec
    o3[32:36] = b"PCMA"
    head = bytes(o1) + bytes(o2) + bytes(o3) + bytes(o4)
    pairs = [aus[k:k + 2] for k in range(0, len(aus), 2)]
    index_len = sum(48 + 28 * len(p) for p in pairs)
    at = len(head) + index_len
    chunks = b""
    n = 0
    for p in pairs:
        entries = b""
        for au in p:
            entries += struct.pack("<7I", at, len(au), 40 * n, 0, 0, 3 if n % 5 == 0 else 1, 0)
            at += len(au)
            n += 1
        h = bytearray(48); h[0:16] = guid("1806d474-cadf-4509-a4ba-9aabcb96aae8")
        struct.pack_into("<I", h, 16, 48 + len(entries))
        struct.pack_into("<I", h, 28, len(p))
        chunks += bytes(h) + entries
    data_end = len(head) + index_len - 1  # the last chunk starts below it
    out = bytearray(head + chunks + b"".join(aus))
    struct.pack_into("<I", out, 60, data_end - 48)
    return bytes(out)


def ssav(aus, kind=1):
    """SSAV blocks around another maker's stream: the first block opens with an "IMKH" header
    whose kind says what follows (1: file header, groups and blocks; 2: a program stream)."""
    inner = hik(aus) if kind == 1 else b"".join(ps_frame(n, au) for n, au in enumerate(aus))
    imkh = bytearray(40)
    imkh[0:4] = b"IMKH"
    struct.pack_into("<H", imkh, 8, kind)
    out = b""
    payloads = [bytes(imkh) + inner[:1000]] + [inner[k:k + 1000] for k in range(1000, len(inner), 1000)]
    for n, p in enumerate(payloads):
        hdr = bytearray(25)
        hdr[0:4] = b"SSAV"
        hdr[4] = 1 if n == 0 else 2
        struct.pack_into("<I", hdr, 21, len(p))
        out += bytes(hdr) + p
        if n == 1:
            skipped = bytearray(25)  # a kind-0 block is stepped over
            skipped[0:4] = b"SSAV"
            struct.pack_into("<I", skipped, 21, 4)
            out += bytes(skipped) + b"xxxx"
    return out


FORMATS = {
    "dali": dali, "dvr": dvr, "hengyi": hengyi, "huanghe": huanghe, "langchi": langchi, "lvff": lvff,
    "dali-bare": lambda aus: dali(aus, b""), "mdvrx": mdvrx, "pu8000": pu8000, "sanli": sanli, "tdwy": tdwy, "zwsj": zwsj, "hik": hik, "h3c": h3c, "liyuan": liyuan, "kaer": kaer, "star": star, "new": new, "ifv": ifv, "ssav": ssav,
    "star-qzav": star_qzav, "star-hik": star_hik, "star-svh4": star_svh4, "qzps": qzps,
    "ssav-ps": lambda aus: ssav(aus, 2), "hikps": lambda aus: b"".join(ps_frame(n, au) for n, au in enumerate(aus)),
    "new192": lambda aus: new(aus, 192, 2), "new193": lambda aus: new(aus, 193, 2),
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in list(FORMATS) + ["qzpt", "hb", "hb-gap", "ifv-m4s2", "dali-mp4"]:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[2], "rb") as f:
        es = f.read()
    with open(sys.argv[3], "wb") as f:
        if sys.argv[1] == "qzpt":
            f.write(qzpt(m4v_pictures(es)))
        elif sys.argv[1] == "dali-mp4":
            f.write(dali_mp4(m4v_pictures(es)))
        elif sys.argv[1] == "hb":
            f.write(hb(es))
        elif sys.argv[1] == "hb-gap":
            f.write(hb(es, skip=3))
        elif sys.argv[1] == "ifv-m4s2":
            f.write(ifv(m4v_pictures(es), b"M4S2"))
        else:
            f.write(FORMATS[sys.argv[1]](access_units(es)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

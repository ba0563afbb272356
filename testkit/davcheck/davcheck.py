#!/usr/bin/env python3
"""Independent reader of ".dav" files (QZAV frames back to back).

Checks every frame: magic, header checksum, length bounds, trailer, extension tags walked by
their length rules, body checksum of a 0x88 tag, packed date fields and consecutive video
sequence numbers. Prints one JSON document describing the frames; exits 1 when a check fails.

Usage: davcheck.py FILE [--max-length N] [--lines]
  --lines prints one line per frame and per tag instead of JSON:
    frame OFFSET TYPE SUBKIND SEQ LENGTH TIMESTAMP EXTLEN BODYLEN BODYCRC32 PACKED
    tag HEX
    error TEXT
"""
import json
import struct
import sys
import zlib

VIDEO_TYPES = {0xFD: "I", 0xFC: "P", 0xFE: "B", 0xFB: "JPEG", 0x00: "none"}
FIXED_EIGHT = {0x82, 0x88, 0x8A, 0x8C, 0x91, 0x92, 0x93, 0x95, 0x9A, 0x9B}


def tag_length(ext, pos):
    t = ext[pos]
    if t in FIXED_EIGHT:
        return 8
    if t == 0x99:
        if pos + 3 > len(ext):
            return None
        return 8 + 16 * ext[pos + 1] * ext[pos + 2]
    if t == 0x9C:
        if pos + 6 > len(ext):
            return None
        return 8 + struct.unpack_from("<H", ext, pos + 4)[0]
    if 0xB0 <= t <= 0xB3:
        if pos + 2 > len(ext):
            return None
        return ext[pos + 1]
    return 4


def body_checksum(kind, body):
    if kind == 0:
        padded = body + b"\0" * (-len(body) % 4)
        return sum(struct.unpack("<%dI" % (len(padded) // 4), padded)) & 0xFFFFFFFF
    if kind == 1:
        if len(body) < 2:
            return 0
        x = 0
        for b in body:
            x ^= b
        return x
    if kind == 2:
        return zlib.crc32(body) & 0xFFFFFFFF
    return 0


def unpack_date(v):
    return {
        "year": 2000 + (v >> 26),
        "month": (v >> 22) & 0xF,
        "day": (v >> 17) & 0x1F,
        "hour": (v >> 12) & 0x1F,
        "minute": (v >> 6) & 0x3F,
        "second": v & 0x3F,
    }


def decode_tag(tag):
    t = tag[0]
    d = {"type": t, "hex": tag.hex()}
    if t == 0x80:
        d.update(deinterlace=tag[1], width=tag[2] * 8, height=tag[3] * 8)
    elif t == 0x82:
        w, h = struct.unpack_from("<HH", tag, 4)
        d.update(deinterlace=tag[1], width=w, height=h)
    elif t == 0x81:
        d.update(codec=tag[2], rate=tag[3])
    elif t == 0x83:
        d.update(channels=tag[1], codec=tag[2], rate_index=tag[3])
    elif t == 0x8C:
        d.update(channels=tag[2], codec=tag[3], rate_index=tag[4], bitrate_index=tag[5])
    elif t == 0x88:
        d.update(checksum=struct.unpack_from("<I", tag, 1)[0], kind=tag[7])
    elif t == 0x8B:
        d.update(angle=tag[1])
    elif t == 0x92:
        c, n = struct.unpack_from("<HH", tag, 2)
        d.update(company=c, header_length=n)
    elif t == 0x99:
        n, m = tag[1], tag[2]
        w, h = struct.unpack_from("<HH", tag, 3)
        blocks = []
        for i in range(n * m):
            l, tp, r, b, off, z = struct.unpack_from("<HHHHII", tag, 8 + 16 * i)
            blocks.append([l, tp, r, b, off])
        d.update(n=n, m=m, width=w, height=h, blocks=blocks)
    return d


def check(data, max_length=20971519):
    frames, errors = [], []
    pos = 0
    last_video_seq = None
    while pos < len(data):
        where = "frame at %d" % pos
        if len(data) - pos < 32:
            errors.append("%s: %d stray bytes at the end" % (where, len(data) - pos))
            break
        head = data[pos:pos + 24]
        if head[0:4] != b"QZAV":
            errors.append("%s: no QZAV magic" % where)
            break
        if sum(head[0:23]) & 0xFF != head[23]:
            errors.append("%s: header checksum %02x, bytes sum to %02x" % (where, head[23], sum(head[0:23]) & 0xFF))
        ftype, subkind, b6, b7 = head[4], head[5], head[6], head[7]
        seq, length, packed, stamp = struct.unpack_from("<IIIH", head, 8)
        extlen = head[22]
        if length < 32 + extlen or length > max_length:
            errors.append("%s: frame length %d out of bounds" % (where, length))
            break
        if pos + length > len(data):
            errors.append("%s: cut, %d of %d bytes" % (where, len(data) - pos, length))
            break
        trailer = data[pos + length - 8:pos + length]
        if trailer[0:4] != b"qzav" or struct.unpack_from("<I", trailer, 4)[0] != length:
            errors.append("%s: bad trailer %s" % (where, trailer.hex()))
        ext = data[pos + 24:pos + 24 + extlen]
        body = data[pos + 24 + extlen:pos + length - 8]
        tags = []
        p = 0
        while p < len(ext):
            n = tag_length(ext, p)
            if n is None or n == 0 or p + n > len(ext):
                errors.append("%s: extension tag %02x at %d overruns the extension" % (where, ext[p], p))
                break
            tags.append(decode_tag(ext[p:p + n]))
            p += n
        for t in tags:
            if t["type"] == 0x88:
                want = body_checksum(t["kind"], body)
                if want != t["checksum"]:
                    errors.append("%s: body checksum %08x, computed %08x" % (where, t["checksum"], want))
        date = unpack_date(packed)
        if not (1 <= date["month"] <= 12 and 1 <= date["day"] <= 31 and date["hour"] < 24
                and date["minute"] < 60 and date["second"] < 60):
            errors.append("%s: packed date %08x is no date" % (where, packed))
        if ftype in (0xFD, 0xFC, 0xFE, 0xFB, 0x00):
            kind = "video"
            if last_video_seq is not None and seq != last_video_seq + 1:
                errors.append("%s: video sequence %d after %d" % (where, seq, last_video_seq))
            last_video_seq = seq
        elif ftype == 0xF0:
            kind = "audio"
        elif ftype in (0xF1, 0x55):
            kind = "data"
        else:
            kind = "unknown"
            errors.append("%s: frame type %02x" % (where, ftype))
        frames.append({
            "offset": pos, "type": ftype, "kind": kind, "picture": VIDEO_TYPES.get(ftype) if kind == "video" else None,
            "subkind": subkind, "byte6": b6, "byte7": b7, "seq": seq, "length": length, "packed": packed,
            "date": date, "timestamp": stamp, "extlen": extlen, "bodylen": len(body),
            "body_crc32": zlib.crc32(body) & 0xFFFFFFFF, "tags": tags,
        })
        pos += length
    return frames, errors


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    max_length = 20971519
    if "--max-length" in argv:
        max_length = int(argv[argv.index("--max-length") + 1])
    files = [a for a in argv[1:] if not a.startswith("--") and not (argv.index(a) > 0 and argv[argv.index(a) - 1] == "--max-length")]
    if not files:
        print(__doc__, file=sys.stderr)
        return 2
    with open(files[0], "rb") as f:
        data = f.read()
    frames, errors = check(data, max_length)
    if "--lines" in argv:
        for f in frames:
            print("frame %d %d %d %d %d %d %d %d %d %d" % (f["offset"], f["type"], f["subkind"], f["seq"], f["length"],
                                                          f["timestamp"], f["extlen"], f["bodylen"], f["body_crc32"],
                                                          f["packed"]))
            for t in f["tags"]:
                print("tag %s" % t["hex"])
        for e in errors:
            print("error %s" % e)
        return 1 if errors else 0
    json.dump({"size": len(data), "frames": frames, "errors": errors}, sys.stdout)
    sys.stdout.write("\n")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

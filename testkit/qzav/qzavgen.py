#!/usr/bin/env python3
"""QZAV stream writer for tests and benchmarks, independent of the library under test.

Writes frames of the recorders' ".dav" stream: a 24-byte header, extension items, the body and an
8-byte tail. Payloads are synthetic, or the access units of a raw H.264 stream (--h264). Faults can
be injected into chosen frames. A JSON manifest describes every frame written.

  qzavgen.py OUT [--frames N] [--gop G] [--body BYTES] [--check sum|xor|crc|none]
             [--audio-every K] [--key HEX] [--h264 FILE] [--size-mib M]
             [--fault KIND:INDEX ...] [--manifest FILE] [--old-audio N]
             [--audio-file ALAW] [--audio-rate 8000|16000]

With --audio-file the audio frames carry that file's A-law bytes in order (rate / video rate bytes
each, the last frame shorter), instead of the same synthetic pattern in every frame.

Fault kinds: badsum (header sum wrong), cut (the frame loses its last bytes), wronglen (the tail
repeats another length), gap (the video sequence skips one number), badbody (body check value wrong),
tailword (tail magic overwritten).
"""
import argparse
import binascii
import json
import struct
import subprocess
import sys

MAGIC = b"QZAV"
TAIL = b"qzav"


def packed_time(year, month, day, hour, minute, second):
    return ((year - 2000) << 26) | (month << 22) | (day << 17) | (hour << 12) | (minute << 6) | second


def check_value(kind, body):
    if kind == 0:  # sum of little-endian 32-bit words, a short last word padded with zeros
        pad = body + b"\0" * (-len(body) % 4)
        words = struct.unpack("<%dI" % (len(pad) // 4), pad)
        return sum(words) & 0xFFFFFFFF
    if kind == 1:  # XOR of the bytes
        if len(body) < 2:
            return 0
        x = 0
        for b in body:
            x ^= b
        return x
    if kind == 2:
        return binascii.crc32(body) & 0xFFFFFFFF
    raise ValueError(kind)


def aes_ecb(key_hex, data):
    """Whole 16-byte blocks through the openssl tool; a last partial block stays clear."""
    whole = len(data) - len(data) % 16
    if whole == 0:
        return data
    bits = len(key_hex) * 4
    out = subprocess.run(["openssl", "enc", "-aes-%d-ecb" % bits, "-nopad", "-K", key_hex],
                         input=data[:whole], stdout=subprocess.PIPE, check=True).stdout
    return out + data[whole:]


def build_frame(type_code, sub_code, seq, stamp, when, items, body):
    ext = b"".join(items)
    total = 24 + len(ext) + len(body) + 8
    head = bytearray(MAGIC + bytes([type_code, sub_code, 0, 0]) + struct.pack("<IIIH", seq, total, when, stamp & 0xFFFF))
    head.append(len(ext))
    head.append(sum(head) & 0xFF)
    return bytes(head) + ext + body + TAIL + struct.pack("<I", total)


def h264_access_units(path):
    data = open(path, "rb").read()
    starts = []
    pos = 0
    while True:
        i = data.find(b"\x00\x00\x01", pos)
        if i < 0:
            break
        nal = data[i + 3] & 0x1F if i + 3 < len(data) else 0
        begin = i - 1 if i > 0 and data[i - 1] == 0 else i
        if nal == 9:
            starts.append(begin)
        pos = i + 3
    if not starts or starts[0] != 0:
        starts.insert(0, 0)
    starts.append(len(data))
    for a, b in zip(starts, starts[1:]):
        unit = data[a:b]
        key = False
        p = 0
        while True:
            i = unit.find(b"\x00\x00\x01", p)
            if i < 0 or i + 3 >= len(unit):
                break
            t = unit[i + 3] & 0x1F
            if t == 5:
                key = True
                break
            if t == 1:
                break
            p = i + 3
        yield unit, key


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--frames", type=int, default=50)
    ap.add_argument("--gop", type=int, default=10)
    ap.add_argument("--body", type=int, default=1000)
    ap.add_argument("--check", default="sum", choices=["sum", "xor", "crc", "none"])
    ap.add_argument("--audio-every", type=int, default=0)
    ap.add_argument("--key", default=None, help="AES key in hex (16, 24 or 32 bytes)")
    ap.add_argument("--h264", default=None)
    ap.add_argument("--size-mib", type=int, default=0, help="repeat the frames until the file has this size")
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--manifest", default=None)
    ap.add_argument("--width", type=int, default=1280)
    ap.add_argument("--height", type=int, default=720)
    ap.add_argument("--rate", type=int, default=25)
    ap.add_argument("--audio-file", default=None)
    ap.add_argument("--audio-rate", type=int, default=8000, choices=[8000, 16000])
    args = ap.parse_args(argv)

    faults = {}
    for f in args.fault:
        kind, idx = f.split(":")
        faults.setdefault(int(idx), []).append(kind)
    check_kind = {"sum": 0, "xor": 1, "crc": 2, "none": None}[args.check]

    if args.h264:
        payloads = list(h264_access_units(args.h264))
        codec = 2  # H.264
    else:
        payloads = []
        for i in range(args.frames):
            body = bytes(((i * 7 + k * 13) & 0xFF) for k in range(args.body + (i % 5)))
            payloads.append((body, i % args.gop == 0))
        codec = 2

    audio_source = open(args.audio_file, "rb").read() if args.audio_file else None
    audio_at = 0
    audio_bytes = args.audio_rate * args.audio_every // args.rate
    rate_index = {8000: 0, 16000: 4}[args.audio_rate]

    out = open(args.out, "wb")
    manifest = []
    offset = 0
    video_seq = 0
    audio_seq = 0
    index = 0
    when = packed_time(2016, 3, 3, 12, 30, 45)
    target = args.size_mib * 1024 * 1024
    rounds = 0
    while True:
        for body, key in payloads:
            kinds = faults.get(index, [])
            if "gap" in kinds:
                video_seq += 1
            items = []
            if key:
                items.append(struct.pack("<BBHHH", 0x82, 2, 0, args.width, args.height))
                items.append(bytes([0x81, 0, codec, args.rate]))
            enc = None
            clear_body = body
            if args.key and len(body) >= 16:
                enc_off, enc_len = 0, len(body)
                body = body[:enc_off] + aes_ecb(args.key, body[enc_off:enc_off + enc_len]) + body[enc_off + enc_len:]
                enc = (enc_off, enc_len)
            if check_kind is not None:
                value = check_value(check_kind, body)
                if "badbody" in kinds:
                    value ^= 0x5A5A
                items.append(struct.pack("<BIBBB", 0x88, value, 0, 0, check_kind))
            if enc:
                items.append(struct.pack("<BBHI", 0x95, 0, enc[0], enc[1]))
            stamp = (video_seq * 1000) // args.rate
            frame = bytearray(build_frame(0xFD if key else 0xFC, 0, video_seq, stamp, when, items, body))
            total = len(frame)
            if "badsum" in kinds:
                frame[23] = (frame[23] + 1) & 0xFF
            if "wronglen" in kinds:
                struct.pack_into("<I", frame, total - 4, total + 16)
            if "tailword" in kinds:
                frame[total - 8:total - 4] = b"xxxx"
            if "cut" in kinds:
                frame = frame[:total - 16 - min(len(clear_body), 32)]
            out.write(frame)
            manifest.append({"index": index, "offset": offset, "length": len(frame), "declared": total,
                             "kind": "video", "key": bool(key), "seq": video_seq, "faults": kinds,
                             "encrypted": enc is not None, "bodyCrc": binascii.crc32(clear_body) & 0xFFFFFFFF,
                             "bodyLength": len(clear_body)})
            offset += len(frame)
            index += 1
            video_seq += 1
            if args.audio_every and index % args.audio_every == 0 and (audio_source is None or audio_at < len(audio_source)):
                if audio_source is None:
                    abody = bytes((k * 3) & 0xFF for k in range(320))
                else:
                    abody = audio_source[audio_at:audio_at + audio_bytes]
                    audio_at += len(abody)
                aitems = [bytes([0x83, 1, 14, rate_index])]
                if check_kind is not None:
                    aitems.append(struct.pack("<BIBBB", 0x88, check_value(check_kind, abody), 0, 0, check_kind))
                aframe = build_frame(0xF0, 0, audio_seq, 0, when, aitems, abody)
                out.write(aframe)
                manifest.append({"index": index, "offset": offset, "length": len(aframe), "declared": len(aframe),
                                 "kind": "audio", "key": False, "seq": audio_seq, "faults": [],
                                 "encrypted": False, "bodyCrc": binascii.crc32(abody) & 0xFFFFFFFF,
                                 "bodyLength": len(abody)})
                offset += len(aframe)
                index += 1
                audio_seq += 1
        rounds += 1
        if offset >= target:
            break
    out.close()
    if args.manifest:
        with open(args.manifest, "w") as m:
            json.dump({"frames": manifest, "size": offset}, m)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

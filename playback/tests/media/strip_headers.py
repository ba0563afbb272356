#!/usr/bin/env python3
"""Rewrites a Matroska file so that the bytes every frame of its video track begins with are
stripped from the frames and named in the track's ContentEncoding (header stripping, algorithm 3).
The SeekHead, Cues and Void elements, whose positions would no longer hold, are left out."""
import sys

def vint(b, at):
    first = b[at]
    n = 1
    while n <= 8 and not first & (0x80 >> (n - 1)):
        n += 1
    value = first & (0xFF >> n)
    for k in range(1, n):
        value = (value << 8) | b[at + k]
    return value, n

def element_id(b, at):
    first = b[at]
    n = 1
    while not first & (0x80 >> (n - 1)):
        n += 1
    return int.from_bytes(b[at:at + n], 'big'), n

def children(b, start, end):
    at = start
    while at < end:
        eid, il = element_id(b, at)
        size, sl = vint(b, at + il)
        data = at + il + sl
        yield eid, bytes(b[at:at + il]), data, size
        at = data + size

def put(raw_id, payload):
    size = len(payload)
    return raw_id + bytes([0x01]) + size.to_bytes(7, 'big') + payload

def uint(raw_id, value):
    return put(raw_id, value.to_bytes(max(1, (value.bit_length() + 7) // 8), 'big'))

SEGMENT, TRACKS, TRACK_ENTRY, TRACK_TYPE, TRACK_NUMBER = 0x18538067, 0x1654AE6B, 0xAE, 0x83, 0xD7
CLUSTER, SIMPLE_BLOCK, BLOCK_GROUP, BLOCK = 0x1F43B675, 0xA3, 0xA0, 0xA1
LEFT_OUT = {0x114D9B74, 0x1C53BB6B, 0xEC, 0xA7, 0xAB}

def frames_of(b, track, cluster_data, cluster_size):
    for eid, _, data, size in children(b, cluster_data, cluster_data + cluster_size):
        blocks = [(data, size)] if eid == SIMPLE_BLOCK else \
                 [(d, s) for i, _, d, s in children(b, data, data + size) if i == BLOCK] if eid == BLOCK_GROUP else []
        for d, s in blocks:
            number, tl = vint(b, d)
            if number == track:
                if (b[d + tl + 2] >> 1) & 3:
                    sys.exit('laced video blocks are not rewritten')
                yield bytes(b[d + tl + 3:d + s])

def common_prefix(frames):
    prefix = frames[0]
    for f in frames[1:]:
        n = 0
        while n < min(len(prefix), len(f)) and prefix[n] == f[n]:
            n += 1
        prefix = prefix[:n]
    return prefix

def main(source, target):
    b = open(source, 'rb').read()
    out = bytearray()
    for eid, raw, data, size in children(b, 0, len(b)):
        if eid != SEGMENT:
            out += put(raw, b[data:data + size])
            continue
        video = None
        for cid, _, cdata, csize in children(b, data, data + size):
            if cid == TRACKS:
                for tid, _, tdata, tsize in children(b, cdata, cdata + csize):
                    fields = {i: b[d:d + s] for i, _, d, s in children(b, tdata, tdata + tsize)}
                    if tid == TRACK_ENTRY and int.from_bytes(fields.get(TRACK_TYPE, b'\0'), 'big') == 1:
                        video = int.from_bytes(fields[TRACK_NUMBER], 'big')
        frames = [f for cid, _, cdata, csize in children(b, data, data + size) if cid == CLUSTER
                  for f in frames_of(b, video, cdata, csize)]
        prefix = common_prefix(frames)
        if not prefix:
            sys.exit('the video frames share no leading bytes')
        segment = bytearray()
        for cid, craw, cdata, csize in children(b, data, data + size):
            if cid in LEFT_OUT:
                continue
            body = b[cdata:cdata + csize]
            if cid == TRACKS:
                body = bytearray()
                for tid, traw, tdata, tsize in children(b, cdata, cdata + csize):
                    entry = bytearray(b[tdata:tdata + tsize])
                    fields = {i: b[d:d + s] for i, _, d, s in children(b, tdata, tdata + tsize)}
                    if tid == TRACK_ENTRY and int.from_bytes(fields.get(TRACK_NUMBER, b'\0'), 'big') == video:
                        compression = uint(b'\x42\x54', 3) + put(b'\x42\x55', prefix)
                        encoding = uint(b'\x50\x31', 0) + uint(b'\x50\x32', 1) + uint(b'\x50\x33', 0) + \
                            put(b'\x50\x34', compression)
                        entry += put(b'\x6D\x80', put(b'\x62\x40', encoding))
                    body += put(traw, entry)
            elif cid == CLUSTER:
                body = bytearray()
                for eid2, eraw, edata, esize in children(b, cdata, cdata + csize):
                    if eid2 in LEFT_OUT:
                        continue
                    block = b[edata:edata + esize]
                    if eid2 == SIMPLE_BLOCK:
                        block = strip(block, video, prefix)
                    elif eid2 == BLOCK_GROUP:
                        block = b''.join(put(graw, strip(b[gd:gd + gs], video, prefix) if gid == BLOCK else b[gd:gd + gs])
                                         for gid, graw, gd, gs in children(b, edata, edata + esize))
                    body += put(eraw, block)
            segment += put(craw, body)
        out += put(raw, segment)
    open(target, 'wb').write(out)

def strip(block, track, prefix):
    number, tl = vint(block, 0)
    if number != track:
        return block
    head, frame = block[:tl + 3], block[tl + 3:]
    assert frame.startswith(prefix)
    return head + frame[len(prefix):]

if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])

#!/usr/bin/env python3
"""Independent walker of MP4 / QuickTime box trees.

Walks every box, checks that children fill their parents exactly, reads the sample tables of
every track and checks that each sample (chunk offsets + sizes) lies inside an 'mdat' payload,
that no two samples overlap, that H.264 samples are length-prefixed NAL units filling the sample
exactly, and that the media durations agree with the time-to-sample tables. Prints one JSON
document; exits 1 when a check fails.

Usage: mp4walk.py FILE [--lines]
  --lines prints lines instead of JSON:
    box TYPE OFFSET SIZE HEADER
    mvhd TIMESCALE DURATION NEXT_TRACK_ID
    track ID HANDLER ENTRY TIMESCALE SAMPLES MDHD_DURATION TKHD_DURATION KEYFRAMES SAMPLE_BYTES OFFSETS_BOX STTS_DELTA
    config ID KIND HEX      (KIND sps, pps or esds)
    error TEXT
"""
import json
import struct
import sys

CONTAINERS = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "edts", "udta", "wave"}
ENTRY_HEAD = {"avc1": 78, "mp4v": 78, "jpeg": 78, "QZAV": 77, "hvc1": 78, "hev1": 78}


class Walker:
    def __init__(self, data):
        self.d = data
        self.errors = []
        self.top = []
        self.mdat = []
        self.tracks = []
        self.mvhd = None
        self.ftyp = None

    def err(self, msg):
        self.errors.append(msg)

    def boxes(self, start, end, path):
        """Yields (type, box start, payload start, box end) of the boxes in [start, end)."""
        pos = start
        while pos < end:
            if end - pos < 8:
                self.err("%s: %d stray bytes at %d" % (path, end - pos, pos))
                return
            size, kind = struct.unpack_from(">I4s", self.d, pos)
            kind = kind.decode("latin-1")
            head = 8
            if size == 1:
                if end - pos < 16:
                    self.err("%s/%s: cut large size at %d" % (path, kind, pos))
                    return
                size = struct.unpack_from(">Q", self.d, pos + 8)[0]
                head = 16
            elif size == 0:
                size = end - pos
            if size < head or pos + size > end:
                self.err("%s/%s at %d: size %d does not fit its parent (ends %d)" % (path, kind, pos, size, end))
                return
            yield kind, pos, pos + head, pos + size
            pos += size

    def walk(self):
        for kind, b, p, e in self.boxes(0, len(self.d), ""):
            self.top.append({"type": kind, "offset": b, "size": e - b, "header": p - b})
            if kind == "mdat":
                self.mdat.append((p, e))
            elif kind == "moov":
                self.moov(p, e)
            elif kind == "ftyp":
                major = self.d[p:p + 4].decode("latin-1")
                minor = struct.unpack_from(">I", self.d, p + 4)[0]
                compat = [self.d[i:i + 4].decode("latin-1") for i in range(p + 8, e, 4)]
                self.ftyp = {"major": major, "minor": minor, "compatible": compat}
        self.check_samples()

    def moov(self, p, e):
        for kind, b, cp, ce in self.boxes(p, e, "/moov"):
            if kind == "mvhd":
                ts, dur = struct.unpack_from(">II", self.d, cp + 12)
                next_id = struct.unpack_from(">I", self.d, cp + 96)[0]
                self.mvhd = {"timescale": ts, "duration": dur, "next_track_id": next_id, "size": ce - cp}
            elif kind == "trak":
                self.tracks.append(self.trak(cp, ce))

    def trak(self, p, e):
        t = {"children": []}
        self.tree(p, e, "/moov/trak", t)
        return t

    def tree(self, p, e, path, t):
        for kind, b, cp, ce in self.boxes(p, e, path):
            here = path + "/" + kind
            t["children"].append(here)
            if kind in CONTAINERS:
                self.tree(cp, ce, here, t)
            elif kind == "tkhd":
                t["track_id"], = struct.unpack_from(">I", self.d, cp + 12)
                t["tkhd_duration"], = struct.unpack_from(">I", self.d, cp + 20)
                t["tkhd_flags"] = struct.unpack_from(">I", self.d, cp)[0] & 0xFFFFFF
                t["volume"], = struct.unpack_from(">H", self.d, cp + 36)
                w, h = struct.unpack_from(">II", self.d, cp + 76)
                t["width"], t["height"] = w >> 16, h >> 16
            elif kind == "mdhd":
                t["timescale"], t["mdhd_duration"] = struct.unpack_from(">II", self.d, cp + 12)
                t["language"], = struct.unpack_from(">H", self.d, cp + 20)
            elif kind == "hdlr":
                t["handler"] = self.d[cp + 8:cp + 12].decode("latin-1")
                t["handler_name"] = self.d[cp + 24:ce].split(b"\0")[0].decode("latin-1")
            elif kind == "stsd":
                count, = struct.unpack_from(">I", self.d, cp + 4)
                t["stsd_count"] = count
                for ek, eb, ep, ee in self.boxes(cp + 8, ce, here):
                    t["entry"] = ek
                    t["entry_size"] = ee - ep
                    self.entry(ek, ep, ee, here + "/" + ek, t)
            elif kind == "stts":
                n, = struct.unpack_from(">I", self.d, cp + 4)
                t["stts"] = [list(struct.unpack_from(">II", self.d, cp + 8 + 8 * i)) for i in range(n)]
                if 8 + 8 * n != ce - cp:
                    self.err("%s: %d entries in %d bytes" % (here, n, ce - cp))
            elif kind == "stss":
                n, = struct.unpack_from(">I", self.d, cp + 4)
                t["stss"] = list(struct.unpack_from(">%dI" % n, self.d, cp + 8))
                if 8 + 4 * n != ce - cp:
                    self.err("%s: %d entries in %d bytes" % (here, n, ce - cp))
            elif kind == "stsc":
                n, = struct.unpack_from(">I", self.d, cp + 4)
                t["stsc"] = [list(struct.unpack_from(">III", self.d, cp + 8 + 12 * i)) for i in range(n)]
                if 8 + 12 * n != ce - cp:
                    self.err("%s: %d entries in %d bytes" % (here, n, ce - cp))
            elif kind == "stsz":
                fixed, n = struct.unpack_from(">II", self.d, cp + 4)
                t["stsz"] = [fixed] * n if fixed else list(struct.unpack_from(">%dI" % n, self.d, cp + 12))
                if (12 if fixed else 12 + 4 * n) != ce - cp:
                    self.err("%s: %d entries in %d bytes" % (here, n, ce - cp))
            elif kind in ("stco", "co64"):
                n, = struct.unpack_from(">I", self.d, cp + 4)
                w = 4 if kind == "stco" else 8
                t["offsets_box"] = kind
                t["chunk_offsets"] = list(struct.unpack_from(">%d%s" % (n, "I" if w == 4 else "Q"), self.d, cp + 8))
                if 8 + w * n != ce - cp:
                    self.err("%s: %d entries in %d bytes" % (here, n, ce - cp))

    def entry(self, kind, p, e, path, t):
        if kind in ENTRY_HEAD:
            t["entry_width"], t["entry_height"] = struct.unpack_from(">HH", self.d, p + 24)
            children = p + ENTRY_HEAD[kind]
        elif kind == "mp4a":
            version, = struct.unpack_from(">H", self.d, p + 8)
            t["channels"], t["sample_size"] = struct.unpack_from(">HH", self.d, p + 16)
            t["sample_rate"] = struct.unpack_from(">I", self.d, p + 24)[0] >> 16
            t["mp4a_version"] = version
            children = p + (44 if version == 1 else 28)
        else:
            return
        for ck, cb, cp, ce in self.boxes(children, e, path):
            if ck == "avcC":
                spsn = self.d[cp + 5] & 0x1F
                q = cp + 6
                sps = []
                for _ in range(spsn):
                    n, = struct.unpack_from(">H", self.d, q)
                    sps.append(self.d[q + 2:q + 2 + n].hex())
                    q += 2 + n
                ppsn = self.d[q]
                q += 1
                pps = []
                for _ in range(ppsn):
                    n, = struct.unpack_from(">H", self.d, q)
                    pps.append(self.d[q + 2:q + 2 + n].hex())
                    q += 2 + n
                # High profiles append chroma and bit-depth fields.
                if q != ce and not (self.d[cp + 1] in (100, 110, 122, 144) and ce - q >= 4):
                    self.err("%s/avcC: %d bytes left after the parameter sets" % (path, ce - q))
                t["avcC"] = {"profile": self.d[cp + 1], "level": self.d[cp + 3],
                             "length_size": (self.d[cp + 4] & 3) + 1, "sps": sps, "pps": pps}
            elif ck == "esds":
                t["esds"] = self.esds(cp, ce, path + "/esds")
            elif ck == "wave":
                for wk, wb, wp, we in self.boxes(cp, ce, path + "/wave"):
                    if wk == "esds":
                        t["esds"] = self.esds(wp, we, path + "/wave/esds")
                    elif wk == "frma":
                        t["frma"] = self.d[wp:wp + 4].decode("latin-1")

    def esds(self, p, e, path):
        """Parses the descriptors of an 'esds' payload."""
        out = {}
        q = p + 4

        def descriptor(q):
            tag = self.d[q]
            q += 1
            size = 0
            for _ in range(4):
                b = self.d[q]
                q += 1
                size = (size << 7) | (b & 0x7F)
                if not b & 0x80:
                    break
            return tag, size, q

        tag, size, q = descriptor(q)
        if tag != 3 or q + size != e:
            self.err("%s: ES descriptor size %d does not fill the box" % (path, size))
            return out
        out["es_id"], = struct.unpack_from(">H", self.d, q)
        q += 3
        end = q + size - 3
        while q < end:
            tag, size, body = descriptor(q)
            if tag == 4:
                out["object_type"] = self.d[body]
                out["stream_type"] = self.d[body + 1]
                inner = body + 13
                while inner < body + size:
                    t2, s2, b2 = descriptor(inner)
                    if t2 == 5:
                        out["config"] = self.d[b2:b2 + s2].hex()
                    inner = b2 + s2
                if inner != body + size:
                    self.err("%s: decoder configuration descriptor overruns" % path)
            elif tag == 6:
                out["sl"] = self.d[body]
            q = body + size
        if q != end:
            self.err("%s: descriptors overrun the ES descriptor" % path)
        return out

    def check_samples(self):
        ranges = []
        for t in self.tracks:
            sizes = t.get("stsz", [])
            offsets = t.get("chunk_offsets", [])
            stsc = t.get("stsc", [])
            samples = []
            # Expand sample-to-chunk runs over the chunks.
            k = 0
            for ci, off in enumerate(offsets):
                chunk = ci + 1
                per = 0
                for first, count, _ in stsc:
                    if first <= chunk:
                        per = count
                for _ in range(per):
                    if k >= len(sizes):
                        break
                    samples.append((off, sizes[k]))
                    off += sizes[k]
                    k += 1
            tid = t.get("track_id")
            if k != len(sizes):
                self.err("track %s: chunks hold %d samples, stsz lists %d" % (tid, k, len(sizes)))
            stts_total = sum(c for c, _ in t.get("stts", []))
            if stts_total != len(sizes):
                self.err("track %s: stts counts %d samples, stsz %d" % (tid, stts_total, len(sizes)))
            media = sum(c * d for c, d in t.get("stts", []))
            t["media_duration"] = media
            if t.get("mdhd_duration") != media & 0xFFFFFFFF:
                self.err("track %s: mdhd duration %s, stts sums to %d" % (tid, t.get("mdhd_duration"), media))
            ts = t.get("timescale", 0)
            movie_ts = self.mvhd["timescale"] if self.mvhd else 0
            edited = any("/edts" in c for c in t["children"])
            if ts and movie_ts and not edited:
                want = int(media / ts * movie_ts)
                if abs(t.get("tkhd_duration", 0) - want) > 1:
                    self.err("track %s: tkhd duration %s, expected %d" % (tid, t.get("tkhd_duration"), want))
            for n in t.get("stss", []):
                if not 1 <= n <= len(sizes):
                    self.err("track %s: key frame %d outside the samples" % (tid, n))
            t["samples"] = len(sizes)
            t["sample_bytes"] = sum(sizes)
            t["first_offsets"] = [o for o, _ in samples[:3]]
            for i, (off, size) in enumerate(samples):
                if not any(a <= off and off + size <= b for a, b in self.mdat):
                    self.err("track %s: sample %d [%d, %d) lies outside every mdat payload" % (tid, i + 1, off, off + size))
                    continue
                ranges.append((off, off + size, tid, i + 1))
                if t.get("entry") == "avc1":
                    q, end = off, off + size
                    while q < end:
                        if end - q < 4:
                            self.err("track %s: sample %d ends inside a NAL length" % (tid, i + 1))
                            break
                        n, = struct.unpack_from(">I", self.d, q)
                        q += 4 + n
                    if q > end:
                        self.err("track %s: sample %d NAL units overrun the sample" % (tid, i + 1))
        ranges.sort()
        for a, b in zip(ranges, ranges[1:]):
            if b[0] < a[1]:
                self.err("samples overlap: track %s sample %d and track %s sample %d" % (a[2], a[3], b[2], b[3]))
        if self.mvhd and self.tracks:
            longest = max(t.get("tkhd_duration", 0) for t in self.tracks)
            if self.mvhd["duration"] != longest:
                self.err("mvhd duration %d, longest track %d" % (self.mvhd["duration"], longest))
        for t in self.tracks:
            t.pop("chunk_offsets", None)
            t["stsz_sum"] = t.pop("stsz", None) and t["sample_bytes"]


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    files = [a for a in argv[1:] if not a.startswith("--") and not (argv.index(a) > 0 and argv[argv.index(a) - 1] == "--max-length")]
    if not files:
        print(__doc__, file=sys.stderr)
        return 2
    with open(files[0], "rb") as f:
        data = f.read()
    w = Walker(data)
    w.walk()
    if "--lines" in argv:
        for b in w.top:
            print("box %s %d %d %d" % (b["type"], b["offset"], b["size"], b["header"]))
        if w.mvhd:
            print("mvhd %d %d %d" % (w.mvhd["timescale"], w.mvhd["duration"], w.mvhd["next_track_id"]))
        for t in w.tracks:
            stts = t.get("stts") or [[0, 0]]
            print("track %s %s %s %s %d %s %s %d %d %s %d" % (
                t.get("track_id"), t.get("handler"), t.get("entry"), t.get("timescale"), t["samples"],
                t.get("mdhd_duration"), t.get("tkhd_duration"), len(t.get("stss", [])), t["sample_bytes"],
                t.get("offsets_box"), stts[0][1]))
            if "avcC" in t:
                for s in t["avcC"]["sps"]:
                    print("config %s sps %s" % (t.get("track_id"), s))
                for s in t["avcC"]["pps"]:
                    print("config %s pps %s" % (t.get("track_id"), s))
            if "esds" in t:
                print("config %s esds %s" % (t.get("track_id"), t["esds"].get("config", "")))
        for e in w.errors:
            print("error %s" % e)
        return 1 if w.errors else 0
    json.dump({"size": len(data), "ftyp": w.ftyp, "boxes": w.top, "mdat": [[a, b] for a, b in w.mdat],
               "mvhd": w.mvhd, "tracks": w.tracks, "errors": w.errors}, sys.stdout)
    sys.stdout.write("\n")
    return 1 if w.errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Independent reader of a recorder disk in the QZFS layout.

Reads the disk header, the mirrored partition table and every formatted partition (driver):
the mirrored driver record, its geometry recomputed from the partition size and cluster size,
the directory, second directory and index areas of the reserved clusters, the collision sector,
the hard-disk log and the reserved-area manager. A driver that has been written is not held to
the state of a fresh format; its recordings are read instead: every first cluster of the
directory, its chain of clusters and what the index says of them. Prints one JSON document;
exits 1 when a check fails (the failures are listed under "errors").

Usage: qzfscheck.py IMAGE [--base SECTOR] [--extract PART CLUSTER OUT]
  --base     sector of the image where the disk begins (a disk that is a partition of a drive)
  --extract  writes the data of the recording whose first cluster is CLUSTER on partition PART,
             behind its own frame index, to the file OUT
"""
import hashlib
import json
import re
import struct
import sys

SECTOR = 512
VALID = 0x55AA55AA
SIGNATURE = b"QZFS4.1\0"
FIRST_DIR = 187
MAX_REV = 0x48000
LOG_LINE = re.compile(rb"\[WIN32 HDDLOG\]\[(\d+)\]\[(\d+)-(\d+)-(\d+) (\d+):(\d+):(\d+)\]\[([A-Za-z]+)\]\[(\d+)-(\d+)\] ([^\n]*)\n")

RECORD_FIELDS = [
    # name, offset, format
    ("cycle_count", 8, "B"), ("close", 12, "I"), ("start_time1", 16, "I"), ("end_time1", 20, "I"),
    ("current_cluster", 24, "I"), ("start_cluster2", 28, "I"), ("end_cluster2", 32, "I"),
    ("start_time2", 36, "I"), ("end_time2", 40, "I"), ("bytes_per_sector", 44, "I"),
    ("sec_pre_clus", 48, "I"), ("rev_clus", 56, "I"), ("index_offset", 60, "I"),
    ("temp_param_offset", 64, "I"), ("dir_offset", 68, "I"), ("data_offset", 72, "I"),
    ("total_clus", 76, "I"), ("err_clus", 80, "I"), ("driver_type", 84, "I"), ("ud_offset", 88, "I"),
    ("ud_item_size", 92, "I"), ("ud_item_count", 96, "I"), ("ud_first_item", 100, "I"),
    ("ud_last_item", 104, "I"), ("saved_cluster", 112, "I"), ("index_mark", 116, "I"),
    ("second_dir_offset", 136, "I"), ("player_offset", 144, "I"), ("player_size", 148, "I"),
    ("error_flag", 152, "I"), ("collision_offset", 156, "I"), ("collision_count", 160, "I"),
    ("collision_curpos", 164, "I"), ("log_offset", 184, "I"), ("log_size", 188, "I"),
    ("start_sector", 224, "Q"), ("temp_param_offset2", 240, "I"), ("collision_offset2", 244, "I"),
    ("hddlog_offset", 248, "I"), ("hddlog_size", 252, "I"), ("free_offset", 256, "I"),
    ("free_size", 260, "I"), ("major", 264, "B"), ("up_flag", 265, "B"), ("version", 266, "B"),
    ("build", 267, "B"), ("rev_manager_offset", 268, "I"), ("rev_manager_size", 272, "I"),
    ("sql_offset", 276, "I"), ("sql_total_cap", 280, "I"), ("real_sql_clus", 284, "I"),
    ("check_flag", 328, "I"),
]


class Disk:
    def __init__(self, path, base):
        self.f = open(path, "rb")
        self.base = base

    def read(self, sector, count=1):
        self.f.seek((self.base + sector) * SECTOR)
        data = self.f.read(count * SECTOR)
        if len(data) != count * SECTOR:
            raise EOFError("sector %d x %d lies past the image" % (sector, count))
        return data


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def place(x, spc):
    if spc % 3 == 0:
        return x // 384 * 384 + 384
    return -(-x // 256) * 256


def geometry(size, spc, v7):
    n = size // spc
    cap = -(-n // 0xC000) * 0xC000
    dir_size = cap // 16
    index_size = cap // 512
    second = place(FIRST_DIR + dir_size, spc)
    index = place(second + dir_size, spc)
    data = place(index + index_size, spc)
    reserved = min(size // 50, MAX_REV)
    return {
        "dir_size": dir_size, "index_size": index_size, "second_dir_offset": second,
        "index_offset": index, "data_offset": data, "rev_clus": 64 if v7 else reserved // spc,
        "total_clus": (size - data) // spc,
    }


def unpack_time(t):
    return (2000 + (t >> 26), t >> 22 & 15, t >> 17 & 31, t >> 12 & 31, t >> 6 & 63, t & 63)


def check_time(errors, where, t):
    y, mo, d, h, mi, s = unpack_time(t)
    if not (1 <= mo <= 12 and 1 <= d <= 31 and h < 24 and mi < 60 and s < 60):
        errors.append("%s: packed time 0x%08x is no date" % (where, t))


def check_driver(disk, index, start, size, errors):
    where = "driver %d" % index
    rec = disk.read(start + 34)
    mirror = disk.read(start + 66)
    if rec != mirror:
        errors.append("%s: record and mirror differ" % where)
    r = {name: struct.unpack_from("<" + fmt, rec, off)[0] for name, off, fmt in RECORD_FIELDS}
    if r["check_flag"] != VALID:
        errors.append("%s: record validity word 0x%08x" % (where, r["check_flag"]))
        return r
    spc = r["sec_pre_clus"]
    if spc == 0:
        errors.append("%s: no cluster size" % where)
        return r
    trunk = (r["major"], r["version"], r["build"]) == (1, 8, 1)
    r["flavour"] = "trunk" if trunk else "v7"
    g = geometry(size, spc, not trunk)
    r["geometry"] = g
    expect = {
        "bytes_per_sector": 512, "temp_param_offset": 34, "dir_offset": FIRST_DIR,
        "temp_param_offset2": 66, "collision_offset": 38, "collision_offset2": 70,
        "index_offset": g["index_offset"], "second_dir_offset": g["second_dir_offset"],
        "data_offset": g["data_offset"], "total_clus": g["total_clus"], "start_sector": start,
        "ud_offset": g["data_offset"], "ud_item_size": 16, "ud_item_count": 0x80000,
        "hddlog_offset": g["data_offset"] + 0x9000, "hddlog_size": 0x5000,
        "free_offset": g["data_offset"] + 0xE000, "free_size": 0x4000,
        "rev_manager_offset": g["data_offset"] + 0x14000, "rev_manager_size": 0x1000,
    }
    for name, value in expect.items():
        if r[name] != value:
            errors.append("%s: %s is %d, the layout gives %d" % (where, name, r[name], value))
    if trunk and r["up_flag"] not in (0x55, 0xAA):
        errors.append("%s: trunk update flag 0x%02x" % (where, r["up_flag"]))
    if not trunk and (r["major"], r["up_flag"], r["version"], r["build"]) != (0, 0, 0, 0):
        errors.append("%s: v7 version bytes are not zero" % where)
    rev = r["rev_clus"]
    sql_clus = r["real_sql_clus"]
    # A driver converted from v7 keeps the 64 reserved clusters it was formatted with.
    if rev - sql_clus != g["rev_clus"] and not (trunk and rev - sql_clus == 64):
        errors.append("%s: rev_clus %d less the SQL clusters %d is not %d" % (where, rev, sql_clus, g["rev_clus"]))
    if sql_clus:
        if r["sql_offset"] != r["data_offset"] + (rev - sql_clus) * spc:
            errors.append("%s: SQL area does not follow the reserved clusters" % where)
        if -(-r["sql_total_cap"] // spc) != sql_clus:
            errors.append("%s: SQL clusters do not hold its size" % where)
    elif r["sql_offset"] or r["sql_total_cap"]:
        errors.append("%s: SQL area without SQL clusters" % where)
    reserved = rev * spc
    if (r["player_offset"], r["player_size"]) != ((r["data_offset"] + 0x4000, 4096) if reserved > 20480 else (0, 0)):
        errors.append("%s: player area %d/%d" % (where, r["player_offset"], r["player_size"]))
    if (r["log_offset"], r["log_size"]) != ((r["data_offset"] + 0x5000, 0x4000) if reserved > 0x9000 else (0, 0)):
        errors.append("%s: log file area %d/%d" % (where, r["log_offset"], r["log_size"]))
    if g["data_offset"] + g["total_clus"] * spc > size:
        errors.append("%s: data area runs past the partition" % where)

    # Reserved clusters are marked in both directory areas and in the index; nothing else is,
    # until the driver is written.
    written = r["current_cluster"] != 0
    for area_name, area in ((("directory", FIRST_DIR),) if not written else ()) + (("second directory", r["second_dir_offset"]),):
        sectors = -(-(rev + 1) // 16) + 1
        data = disk.read(start + area, sectors)
        for c in range(sectors * 16):
            item = data[c * 32:(c + 1) * 32]
            want_flag = 0xFE if c < rev else 0
            if item[0] != want_flag or any(item[1:]):
                errors.append("%s: %s item of cluster %d is %s" % (where, area_name, c, item.hex()))
                break
    index = disk.read(start + r["index_offset"], -(-(rev + 1) // 512))
    for c in range(rev + 1 if written else len(index)):
        want = 0xC0 if c < rev else 0
        if index[c] != want and not (written and c == rev):
            errors.append("%s: index byte of cluster %d is 0x%02x" % (where, c, index[c]))
            break
    if disk.read(start + 38) != disk.read(start + 70):
        errors.append("%s: collision sector and mirror differ" % where)
    if r["current_cluster"] == 0:
        if disk.read(start + 38) != bytes(SECTOR):
            errors.append("%s: collision sectors are not empty" % where)
        ud = disk.read(start + r["ud_offset"], 1) + disk.read(start + r["ud_offset"] + 16383, 1)
        if any(ud):
            errors.append("%s: user-data area is not empty" % where)
    else:
        r["recordings"] = read_recordings(disk, start, r, errors, where)

    r["hddlog"] = check_hddlog(disk, start, r, errors, where)
    r["rev_manager"] = check_rev_manager(disk, start, r, errors, where)
    return r


def dir_items(disk, start, r):
    """Every directory item of the data area, as (cluster, fields)."""
    total = r["total_clus"]
    raw = disk.read(start + FIRST_DIR, -(-total // 16))
    for c in range(total):
        item = raw[c * 32:(c + 1) * 32]
        (flag, b1, item_num, start_time, end_time, down, end_length, idx_length, up, first,
         image, b29, seq, b31) = struct.unpack_from("<BBHIIIHHIIBBBB", item, 0)
        channel = b31 << 6 | (b29 & 3) << 4 | (b1 & 15)
        yield c, {"flag": flag, "channel": channel, "av": b1 >> 4 & 3, "type": (b29 & 0xFC) | (b1 >> 6),
                  "item_num": item_num, "start": start_time, "end": end_time, "down": down,
                  "end_length": end_length, "idx_length": idx_length, "up": up, "first": first,
                  "image": image, "seq": seq}


def read_recordings(disk, start, r, errors, where):
    """The recordings of a written driver: each first cluster followed along its chain, checked
    against the index, with the digest of its data behind its own frame index."""
    items = dict(dir_items(disk, start, r))
    index = disk.read(start + r["index_offset"], -(-r["total_clus"] // 512))
    ext = disk.read(start + r["second_dir_offset"] + r["rev_clus"] * 16 - r["real_sql_clus"] * 16,
                    -(-r["total_clus"] // 512))
    trunk = (r["major"], r["version"], r["build"]) == (1, 8, 1)
    spc = r["sec_pre_clus"]
    out = []
    for c in range(r["rev_clus"], r["total_clus"]):
        it = items[c]
        if it["flag"] not in (1, 3):
            continue
        rec = {"first": c, "channel": it["channel"], "type": it["type"], "av": it["av"], "start": it["start"],
               "end": it["end"], "seq": it["seq"], "clusters": [c]}
        want_state = 2 if it["flag"] == 1 else 1
        chain = c
        for _ in range(it["item_num"]):
            nxt = items[chain]["down"]
            if nxt in (0, 0xFFFFFFFF) or nxt >= r["total_clus"]:
                errors.append("%s: recording %d ends after %d of %d clusters" % (where, c, len(rec["clusters"]),
                                                                                 it["item_num"] + 1))
                break
            n = items[nxt]
            if n["flag"] != 2 or n["first"] != c or n["up"] != chain:
                errors.append("%s: recording %d: cluster %d does not follow %d" % (where, c, nxt, chain))
                break
            rec["clusters"].append(nxt)
            chain = nxt
        last = items[chain]
        if last["down"] != 0:
            errors.append("%s: recording %d is not closed (last cluster %d links to 0x%x)" % (where, c, chain,
                                                                                              last["down"]))
        if last["end_length"] != it["end_length"] or it["end_length"] > spc:
            errors.append("%s: recording %d: end length %d in the first item, %d in the last" % (
                where, c, it["end_length"], last["end_length"]))
        for k, cl in enumerate(rec["clusters"]):
            state = index[cl] >> 6
            channel = (index[cl] & 63) | ext[cl] << 6 if trunk else (index[cl] & 63) + ext[cl]
            if state != (want_state if k == 0 else 0) or channel != it["channel"]:
                errors.append("%s: recording %d: index of cluster %d is 0x%02x/%d" % (where, c, cl, index[cl], ext[cl]))
                break
        sectors = it["item_num"] * spc + it["end_length"]
        rec["bytes"] = sectors * SECTOR
        rec["index_bytes"] = it["idx_length"] * SECTOR
        data = recording_data(disk, start, r, rec)
        rec["sha256"] = hashlib.sha256(data).hexdigest()
        out.append(rec)
    return out


def recording_data(disk, start, r, rec):
    """The bytes of a recording behind its own frame index."""
    spc = r["sec_pre_clus"]
    left = rec["bytes"]
    parts = []
    for cl in rec["clusters"]:
        n = min(left, spc * SECTOR)
        if n <= 0:
            break
        parts.append(disk.read(start + r["data_offset"] + cl * spc, -(-n // SECTOR))[:n])
        left -= n
    return b"".join(parts)[rec["index_bytes"]:]


def check_hddlog(disk, start, r, errors, where):
    head = disk.read(start + r["hddlog_offset"])
    if head != disk.read(start + r["hddlog_offset"] + 1):
        errors.append("%s: hdd log header and mirror differ" % where)
    cur, overwrites, count = struct.unpack_from("<III", head, 0)
    if u32(head, 508) != VALID:
        errors.append("%s: hdd log header validity word" % where)
        return None
    area = r["hddlog_size"] * SECTOR
    if not 1024 <= cur <= area:
        errors.append("%s: hdd log position %d" % (where, cur))
        return None
    text = b"".join(disk.read(start + r["hddlog_offset"] + s) for s in range(2, -(-cur // SECTOR)))[: cur - 1024]
    lines = []
    pos = 0
    while pos < len(text):
        m = LOG_LINE.match(text, pos)
        if not m:
            errors.append("%s: hdd log text at %d does not parse" % (where, 1024 + pos))
            break
        number = int(m.group(1))
        if overwrites == 0 and number != len(lines):
            errors.append("%s: hdd log line %d numbered %d" % (where, len(lines), number))
        lines.append({"index": number, "tag": m.group(8).decode(), "disk": int(m.group(9)),
                      "part": int(m.group(10)), "text": m.group(11).decode("latin-1")})
        pos = m.end()
    if overwrites == 0 and count != len(lines):
        errors.append("%s: hdd log counts %d lines, holds %d" % (where, count, len(lines)))
    return {"cur_offset": cur, "overwrites": overwrites, "index": count, "lines": lines}


def check_rev_manager(disk, start, r, errors, where):
    offset = r["rev_manager_offset"]
    end = r["data_offset"] + r["rev_clus"] * r["sec_pre_clus"]
    if offset + 4096 >= end:
        return None  # the reserve is too small to hold the manager
    head = disk.read(start + offset)
    if head != disk.read(start + offset + 32):
        errors.append("%s: manager header and mirror differ" % where)
    if u32(head, 508) != VALID:
        errors.append("%s: manager header validity word" % where)
        return None
    (area, size, word8, table) = struct.unpack_from("<IIII", head, 0)
    flags = struct.unpack_from("<128H", head, 16)
    space, space_size, block, blocks = struct.unpack_from("<IIII", head, 272)
    bitmap = u64(head, 288)
    if (area, size, word8, table) != (offset, 4096, 32, offset + 64):
        errors.append("%s: manager header words %r" % (where, (area, size, word8, table)))
    if block != 1024 or blocks != space_size // 1024 or space < offset + 4096 or space + space_size > end:
        errors.append("%s: manager space %d+%d in blocks of %d (%d)" % (where, space, space_size, block, blocks))
    if u32(head, 320) != offset + 2048 + 64:
        errors.append("%s: manager word at 320" % where)
    items = []
    raw = disk.read(start + table, 8)
    used = 0
    for i in range(128):
        item = raw[i * 32:(i + 1) * 32]
        if not flags[i]:
            continue
        name = item[:8].rstrip(b"\0").decode("latin-1")
        first, length, slot, mark, valid = struct.unpack_from("<IIHHI", item, 8)
        if slot != i or mark != 1 or valid != VALID or length % 1024 or (first - space) % 1024:
            errors.append("%s: manager item %d is %s" % (where, i, item.hex()))
            continue
        mask = ((1 << (length // 1024)) - 1) << ((first - space) // 1024)
        if bitmap & mask != mask or used & mask:
            errors.append("%s: manager item %d blocks not marked once" % (where, i))
        used |= mask
        items.append({"name": name, "first_sector": first, "size": length})
    if used != bitmap:
        errors.append("%s: manager map 0x%x, items take 0x%x" % (where, bitmap, used))
    return {"space_offs": space, "space_size": space_size, "block_count": blocks, "map": bitmap, "items": items}


def main(argv):
    args = argv[1:]
    base = 0
    if "--base" in args:
        i = args.index("--base")
        base = int(args[i + 1])
        del args[i:i + 2]
    extract = None
    if "--extract" in args:
        i = args.index("--extract")
        extract = (int(args[i + 1]), int(args[i + 2], 0), args[i + 3])
        del args[i:i + 4]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    disk = Disk(args[0], base)
    errors = []
    out = {"errors": errors}
    try:
        mbr = disk.read(0)
        if mbr[:8] != SIGNATURE:
            errors.append("sector 0 does not begin with the signature")
        if any(mbr[8:504]) or any(mbr[508:]):
            errors.append("sector 0 holds more than the signature and its time")
        out["table_time"] = u32(mbr, 504)
        check_time(errors, "sector 0", out["table_time"])
        table = disk.read(30)
        if table != disk.read(62):
            errors.append("partition table and mirror differ")
        kind, sub, ver = struct.unpack_from("<III", table, 40)
        if (kind, sub, ver) != (3, 1, 3) or u32(table, 308) != VALID:
            errors.append("partition table header %r, validity 0x%08x" % ((kind, sub, ver), u32(table, 308)))
        check_time(errors, "partition table", u32(table, 312))
        parts = []
        for i in range(4):
            e = table[64 + 64 * i: 128 + 64 * i]
            key, valid = u32(e, 8), u32(e, 28)
            start, size = u64(e, 36), u64(e, 44)
            if key != 34 or valid != 1:
                errors.append("partition entry %d key sector %d valid %d" % (i, key, valid))
            parts.append({"start": start, "size": size})
        out["partitions"] = parts
        used = [p for p in parts if p["size"]]
        for a in range(len(used)):
            for b in range(a + 1, len(used)):
                p, q = used[a], used[b]
                if p["start"] < q["start"] + q["size"] and q["start"] < p["start"] + p["size"]:
                    errors.append("partitions overlap")
        out["drivers"] = []
        for i, p in enumerate(parts):
            if p["size"]:
                out["drivers"].append(check_driver(disk, i, p["start"], p["size"], errors))
        if extract:
            part, first, path = extract
            found = [rec for rec in out["drivers"][part].get("recordings", []) if rec["first"] == first]
            if not found:
                errors.append("no recording at cluster %d of partition %d" % (first, part))
            else:
                with open(path, "wb") as f:
                    f.write(recording_data(disk, parts[part]["start"], out["drivers"][part], found[0]))
    except EOFError as e:
        errors.append(str(e))
    print(json.dumps(out, indent=1, sort_keys=True))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

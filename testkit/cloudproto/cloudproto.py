#!/usr/bin/env python3
"""Independent codec of the cloud-store framed protocol (python3 standard library only).

Written from the protocol's tables: a 16-byte little-endian header, bodies of little-endian
integers, counted strings, counted lists and length-prefixed records. Used by tests as a second
opinion on our encoders, and as the base of fake catalog, metadata and data-node servers.

Message values are dicts keyed by field name. Records are dicts, lists are python lists, byte
strings (block data, keys, values) are bytes or None (absent).

Command line:
  cloudproto.py samples          print "name hex" for every sample message
  cloudproto.py check FILE       decode each "name hex" line of FILE and compare it with the sample
"""

import struct
import sys

MAGIC = b"QZCS"
VERSION = 1
REQUEST, RESPONSE, NOTIFY = 0x10, 0x20, 0x30
HEADER_SIZE = 16
MAX_BODY = (1 << 22) - 1


class DecodeError(Exception):
    pass


# ---------------------------------------------------------------- header

def pack_header(mtype, cmd, seq, body_length, reserved=0):
    if body_length > MAX_BODY:
        raise ValueError("body too long")
    word = (reserved << 22) | body_length
    return struct.pack("<BBHII", VERSION, mtype, cmd, seq, word) + MAGIC


def unpack_header(data):
    if len(data) < HEADER_SIZE:
        raise DecodeError("short header")
    version, mtype, cmd, seq, word = struct.unpack_from("<BBHII", data, 0)
    if version != VERSION or data[12:16] != MAGIC:
        raise DecodeError("bad version or magic")
    return {"version": version, "type": mtype, "cmd": cmd, "seq": seq,
            "bodyLength": word & MAX_BODY, "reserved": word >> 22}


# ---------------------------------------------------------------- primitives

INTS = {"u8": "<B", "u16": "<H", "u32": "<I", "u64": "<Q", "i32": "<i", "i64": "<q"}


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n < 0 or self.remaining() < n:
            raise DecodeError("body ends early")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def int(self, kind):
        fmt = INTS[kind]
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def string(self):
        count = struct.unpack("<i", self.take(4))[0]
        if count <= 0:
            return ""
        raw = self.take(count)
        return raw[:-1].decode("latin-1")

    def byte_string(self):
        """(present, bytes): the count word, the bytes and their terminating zero."""
        count = struct.unpack("<i", self.take(4))[0]
        if count <= 0:
            return None
        return self.take(count)[:-1]


def enc_string(text):
    if text == "":
        return struct.pack("<I", 0)
    raw = text.encode("latin-1")
    return struct.pack("<I", len(raw) + 1) + raw + b"\0"


def enc_byte_string(data):
    if data is None:
        return struct.pack("<I", 0)
    return struct.pack("<I", len(data) + 1) + bytes(data) + b"\0"


# ---------------------------------------------------------------- records
# Each record: u32 total length (itself included), then its fields.

RECORDS = {
    "BlockId": [("fileId", "u64"), ("objectId", "u16"), ("blockId", "u8")],
    "BadBlockInfo": [("block", ("rec", "BlockId")), ("objectOffsetOfFile", "u64"), ("blockUsedSize", "u32")],
    "NodeAddress": [("addr", "str"), ("port", "u32"), ("storageId", "str")],
    "BlockLocation": [("blockId", "u8"), ("status", "u8"), ("node", ("rec", "NodeAddress"))],
    "FileAttr": [("fileLength", "u64"), ("modifyTime", "u32"), ("createTime", "u32"), ("isWriting", "u8"),
                 ("dataNum", "u8"), ("parityNum", "u8")],
    "FileEntry": [("fileName", "str"), ("fileLength", "u64"), ("createTime", "u32"), ("modifyTime", "u32")],
    "ShortTriple": [("first", "u16"), ("second", "u16"), ("third", "u16")],
    "ObjectInfo": [("fileId", "u64"), ("objectId", "u16"), ("blockNum", "u8"), ("offsetOfFile", "u64"),
                   ("objectSize", "u64"), ("status", "u8"), ("dataNum", "u8"), ("parityNum", "u8"),
                   ("ECType", "u8"), ("pieceSize", "u32"), ("blocks", ("list", ("rec", "BlockLocation")))],
    "FileObjects": [("fileLength", "u64"), ("underConstruction", "u8"),
                    ("objects", ("list", ("rec", "ObjectInfo")))],
}


def enc_value(kind, value):
    if isinstance(kind, str):
        if kind in INTS:
            return struct.pack(INTS[kind], value)
        if kind == "str":
            return enc_string(value)
        raise ValueError(kind)
    if kind[0] == "rec":
        body = b"".join(enc_value(k, value[n]) for n, k in RECORDS[kind[1]])
        return struct.pack("<I", len(body) + 4) + body
    if kind[0] == "list":
        return struct.pack("<I", len(value)) + b"".join(enc_value(kind[1], v) for v in value)
    raise ValueError(kind)


def dec_value(kind, reader):
    if isinstance(kind, str):
        if kind in INTS:
            return reader.int(kind)
        if kind == "str":
            return reader.string()
        raise ValueError(kind)
    if kind[0] == "rec":
        start = reader.pos
        length = reader.int("u32")
        value = {n: dec_value(k, reader) for n, k in RECORDS[kind[1]]}
        used = reader.pos - start
        if length < used:
            raise DecodeError("record length shorter than its fields")
        reader.take(length - used)  # a newer peer's extra fields
        return value
    if kind[0] == "list":
        count = reader.int("i32")
        return [dec_value(kind[1], reader) for _ in range(max(count, 0))]
    raise ValueError(kind)


# ---------------------------------------------------------------- messages
# Field kinds: ints, "str", ("rec", name), ("list", kind), and "blob": a u32 length field followed
# by a byte string of that many bytes. Fields marked optional may be missing at the end of a body.

PREFIX = [("failed", "u8"), ("errorCode", "i32")]
U64_BODY = lambda name: [(name, "u64")]

MESSAGES = {}


def message(name, mtype, cmd, fields, optional=(), seq_in_ctor=True):
    MESSAGES[name] = {"name": name, "type": mtype, "cmd": cmd, "fields": fields, "optional": set(optional)}


# metadata server
message("COc2mdsRequestLoginMessage", REQUEST, 1008, [("clientname", "str"), ("username", "u32"), ("password", "str")])
message("CResOc2mdsRequestLoginMessage", RESPONSE, 1008,
        PREFIX + [("encryptType", "str"), ("realm", "str"), ("random", "str"),
                  ("layouts", ("list", ("rec", "ShortTriple")))])
message("COc2mdsHeartBeatMessage", REQUEST, 1010, [])
message("CResOc2mdsHeartBeatMessage", RESPONSE, 1010, [])
message("COc2mdsRenewLeaseNotify", NOTIFY, 6002, [])
message("COc2mdsGetSystemStatMessage", REQUEST, 1009, [])
message("CResOc2mdsGetSystemStatMessage", RESPONSE, 1009,
        PREFIX + [("m_total_nodes", "u32"), ("m_total_clients", "u32"), ("m_cur_write_files", "u32"),
                  ("m_total_files", "u64"), ("m_total_space", "u64"), ("m_space_left", "u64"),
                  ("m_mds_uuid", "str"), ("m_reserved_capacity", "u64")],
        optional=("m_mds_uuid", "m_reserved_capacity"))
message("COc2mdsGetSupportECMessage", REQUEST, 1017, [])
message("CResOc2mdsGetSupportECMessage", RESPONSE, 1017, [("layouts", ("list", ("rec", "ShortTriple")))])
message("COc2mdsReportBadBlockNofity", NOTIFY, 6001,
        [("badType", "u32"), ("badBlocks", ("list", ("rec", "BadBlockInfo")))])
message("COc2mdsCreateObjectBucketMessage", REQUEST, 1011, [])
message("CResOc2mdsCreateObjectBucketMessage", RESPONSE, 1011, PREFIX + [("bucketId", "u64")])
message("COc2mdsRemoveObjectBucketMessage", REQUEST, 1012, U64_BODY("bucketId"))
message("CResOc2mdsRemoveObjectBucketMessage", RESPONSE, 1012, PREFIX)
message("COc2mdsFindObjectBucketMessage", REQUEST, 1013, U64_BODY("bucketId"))
message("CResOc2mdsFindObjectBucketMessage", RESPONSE, 1013, PREFIX)
message("CResOc2mdsSetObjectBucketCapacityMessage", RESPONSE, 1014, PREFIX)
message("CResOc2mdsGetObjectBucketCapacityMessage", RESPONSE, 1015,
        PREFIX + [("m_capacity", "u64"), ("m_used_capacity", "u64")])
COLLECTION_REQUEST = [("bucketId", "u64"), ("type", "u8"), ("rule", "u16")]
COLLECTION_RESPONSE = PREFIX + [("familyIndex", "u8"), ("clusterId", "u8"), ("fileType", "u8"), ("fileId", "u64"),
                                ("dataNum", "u8"), ("parityNum", "u8"), ("ecType", "u8"), ("pieceType", "u32"),
                                ("objectSize", "u32")]
message("COc2mdsCreateObjectCollectionMessage", REQUEST, 1001, COLLECTION_REQUEST)
message("CResOc2mdsCreateObjectCollectionMessage", RESPONSE, 1001, COLLECTION_RESPONSE)
message("COc2mdsAllocContainerMessage", REQUEST, 1016, COLLECTION_REQUEST)
message("CResOc2mdsAllocContainerMessage", RESPONSE, 1016, COLLECTION_RESPONSE + [("containerLength", "u64")])
message("COc2mdsAllocStorageMessage", REQUEST, 1003,
        [("fileId", "u64"), ("offset", "u64"), ("bucketId", "u64"),
         ("excludeNodes", ("list", ("rec", "NodeAddress")))])
message("CResOc2mdsAllocStorageMessage", RESPONSE, 1003, PREFIX + [("object", ("rec", "ObjectInfo"))])
message("COc2mdsGetObjectLocationsMessage", REQUEST, 1005,
        [("bucketId", "u64"), ("fileId", "u64"), ("offsetOfFile", "i64"), ("hopeLength", "i64"), ("isFirst", "u8")])
message("CResOc2mdsGetObjectLocationsMessage", RESPONSE, 1005,
        PREFIX + [("dataNum", "u8"), ("parityNum", "u8"), ("pieceSize", "u32"), ("objectSize", "u32"),
                  ("fileType", "u8"), ("locations", ("rec", "FileObjects"))])
message("COc2mdsCloseObjectCollectionMessage", REQUEST, 1004,
        [("bucketId", "u64"), ("fileId", "u64"), ("fileLength", "i64"), ("lastObjectId", "u16"), ("fileMode", "u16")])
message("CResOc2mdsCloseObjectCollectionMessage", RESPONSE, 1004, PREFIX)
message("COc2mdsDeleteObjectCollectionMessage", REQUEST, 1006, [("bucketId", "u64"), ("fileId", "u64")])
message("CResOc2mdsDeleteObjectCollectionMessage", RESPONSE, 1006, PREFIX)
message("COc2mdsGetObjectCollectionInfoMessage", REQUEST, 1007, [("fileId", "u64")])
message("CResOc2mdsGetObjectCollectionInfoMessage", RESPONSE, 1007, PREFIX + [("attr", ("rec", "FileAttr"))])

# data nodes
message("COc2dnPrepareBlockMessage", REQUEST, 2001,
        [("dataNum", "u8"), ("parityNum", "u8"), ("ecType", "u8"), ("pushMode", "u8"), ("pieceSize", "u32"),
         ("objectOffset", "u64"), ("blockSize", "u64"), ("block", ("rec", "BlockId")), ("datanode", "str"),
         ("currentOffset", "u64")],
        optional=("currentOffset",))
message("CResOc2dnPrepareBlockMessage", RESPONSE, 2001, PREFIX)
message("COc2dnWriteBlockMessage", REQUEST, 2002,
        [("block", ("rec", "BlockId")), ("offsetInBlock", "u32"), ("isLastPacket", "u8"),
         ("data", "blob"), ("key", "blob"), ("value", "blob")])
message("CResOc2dnWriteBlockMessage", RESPONSE, 2002, PREFIX + [("endOfFile", "u8")])
message("COc2dnReadBlockMessage", REQUEST, 2003,
        [("block", ("rec", "BlockId")), ("readLength", "u32"), ("startOffset", "u32")])
message("CResOc2dnReadBlockMessage", RESPONSE, 2003, PREFIX + [("endOfFile", "u8"), ("data", "blob")])
message("COc2dnGetBlockInfoMessage", REQUEST, 2004, [("block", ("rec", "BlockId"))])
message("CResOc2dnGetBlockInfoMessage", RESPONSE, 2004, PREFIX + [("numBytes", "u32")])
message("COc2dnHeartBeatMessage", REQUEST, 2005, [])
message("CResOc2dnHeartBeatMessage", RESPONSE, 2005, [])

BY_KEY = {(m["type"], m["cmd"]): m for m in MESSAGES.values()}


def encode_body(name, values):
    out = []
    for field, kind in MESSAGES[name]["fields"]:
        if kind == "blob":
            data = values[field]
            out.append(struct.pack("<I", 0 if data is None else len(data)))
            out.append(enc_byte_string(data))
        else:
            out.append(enc_value(kind, values[field]))
    return b"".join(out)


def encode(name, values, seq=0, reserved=0):
    desc = MESSAGES[name]
    body = encode_body(name, values)
    return pack_header(desc["type"], desc["cmd"], seq, len(body), reserved) + body


def default_value(kind):
    if kind in INTS:
        return 0
    if kind == "str":
        return ""
    if kind == "blob":
        return None
    if kind[0] == "list":
        return []
    return {n: default_value(k) for n, k in RECORDS[kind[1]]}


def decode_body(name, body):
    desc = MESSAGES[name]
    reader = Reader(body)
    values = {}
    for field, kind in desc["fields"]:
        if field in desc["optional"] and reader.remaining() == 0:
            values[field] = default_value(kind)
            continue
        if kind == "blob":
            length = reader.int("u32")
            data = reader.byte_string()
            have = 0 if data is None else len(data)
            if length > have:
                raise DecodeError("length field %d beyond its %d bytes" % (length, have))
            values[field] = None if data is None else data[:length]
        else:
            values[field] = dec_value(kind, reader)
    return values  # bytes after the last known field are ignored


def decode(data):
    """One whole message -> (name, header, values)."""
    header = unpack_header(data)
    if len(data) != HEADER_SIZE + header["bodyLength"]:
        raise DecodeError("message length differs from its header")
    desc = BY_KEY.get((header["type"], header["cmd"]))
    if desc is None:
        raise DecodeError("unknown message type %#x cmd %d" % (header["type"], header["cmd"]))
    return desc["name"], header, decode_body(desc["name"], data[HEADER_SIZE:])


class StreamCutter:
    """Cuts a byte stream that arrives in pieces of any size into whole messages."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= HEADER_SIZE:
            header = unpack_header(self.buf[:HEADER_SIZE])
            total = HEADER_SIZE + header["bodyLength"]
            if len(self.buf) < total:
                break
            out.append(self.buf[:total])
            self.buf = self.buf[total:]
        return out


# ---------------------------------------------------------------- samples
# One filled-in value set per message, shared by the cross-checks with our C++ encoders.

def _node(addr, port, storage):
    return {"addr": addr, "port": port, "storageId": storage}


def _object(object_id, blocks):
    return {"fileId": 0x1122334455667788, "objectId": object_id, "blockNum": blocks,
            "offsetOfFile": 0x100000000 * object_id, "objectSize": 67108864, "status": 0xFE, "dataNum": 4,
            "parityNum": 2, "ECType": 1, "pieceSize": 65536,
            "blocks": [{"blockId": i, "status": 1, "node": _node("10.0.0.%d" % (i + 1), 9000 + i, "ds-%d" % i)}
                       for i in range(blocks)]}


BLOCK = {"fileId": 0x0102030405060708, "objectId": 0x0A0B, "blockId": 5}
LAYOUTS = [{"first": 4, "second": 2, "third": 7}, {"first": 8, "second": 3, "third": 0xFFFF}]

SAMPLES = {
    "COc2mdsRequestLoginMessage": (11, {"clientname": "user_host_42_17000000001234_7", "username": 1001,
                                        "password": "9f86d081884c7d65"}),
    "CResOc2mdsRequestLoginMessage": (11, {"failed": 0, "errorCode": 0, "encryptType": "md5", "realm": "kelm",
                                           "random": "r4nd0m", "layouts": LAYOUTS}),
    "COc2mdsHeartBeatMessage": (12, {}),
    "CResOc2mdsHeartBeatMessage": (12, {}),
    "COc2mdsRenewLeaseNotify": (13, {}),
    "COc2mdsGetSystemStatMessage": (14, {}),
    "CResOc2mdsGetSystemStatMessage": (14, {"failed": 0, "errorCode": 0, "m_total_nodes": 12, "m_total_clients": 3,
                                            "m_cur_write_files": 2, "m_total_files": 123456789012,
                                            "m_total_space": 1 << 50, "m_space_left": (1 << 49) + 5,
                                            "m_mds_uuid": "6e1f2a90-mds", "m_reserved_capacity": 1 << 40}),
    "COc2mdsGetSupportECMessage": (15, {}),
    "CResOc2mdsGetSupportECMessage": (15, {"layouts": LAYOUTS}),
    "COc2mdsReportBadBlockNofity": (16, {"badType": 1, "badBlocks": [
        {"block": BLOCK, "objectOffsetOfFile": 1 << 33, "blockUsedSize": 4096},
        {"block": {"fileId": 9, "objectId": 1, "blockId": 0}, "objectOffsetOfFile": 0, "blockUsedSize": 1}]}),
    "COc2mdsCreateObjectBucketMessage": (17, {}),
    "CResOc2mdsCreateObjectBucketMessage": (17, {"failed": 0, "errorCode": 0, "bucketId": 0xAABBCCDD00112233}),
    "COc2mdsRemoveObjectBucketMessage": (18, {"bucketId": 77}),
    "CResOc2mdsRemoveObjectBucketMessage": (18, {"failed": 0xFF, "errorCode": -40016}),
    "COc2mdsFindObjectBucketMessage": (19, {"bucketId": 78}),
    "CResOc2mdsFindObjectBucketMessage": (19, {"failed": 0xFF, "errorCode": -40015}),
    "CResOc2mdsSetObjectBucketCapacityMessage": (20, {"failed": 0, "errorCode": 0}),
    "CResOc2mdsGetObjectBucketCapacityMessage": (21, {"failed": 0, "errorCode": 0, "m_capacity": 1 << 45,
                                                      "m_used_capacity": 12345}),
    "COc2mdsCreateObjectCollectionMessage": (22, {"bucketId": 5, "type": 0, "rule": 7}),
    "CResOc2mdsCreateObjectCollectionMessage": (22, {"failed": 0, "errorCode": 0, "familyIndex": 1, "clusterId": 2,
                                                     "fileType": 3, "fileId": 0x1122334455667788, "dataNum": 4,
                                                     "parityNum": 2, "ecType": 1, "pieceType": 65536,
                                                     "objectSize": 67108864}),
    "COc2mdsAllocContainerMessage": (23, {"bucketId": 6, "type": 1, "rule": 0x0102}),
    "CResOc2mdsAllocContainerMessage": (23, {"failed": 0, "errorCode": 0, "familyIndex": 4, "clusterId": 5,
                                             "fileType": 2, "fileId": 99, "dataNum": 8, "parityNum": 3,
                                             "ecType": 1, "pieceType": 4096, "objectSize": 1048576,
                                             "containerLength": 1 << 36}),
    "COc2mdsAllocStorageMessage": (24, {"fileId": 0x1122334455667788, "offset": 1 << 32, "bucketId": 5,
                                        "excludeNodes": [_node("10.0.0.7", 9006, ""), _node("fe80::1", 1, "ds-x")]}),
    "CResOc2mdsAllocStorageMessage": (24, {"failed": 0, "errorCode": 0, "object": _object(3, 3)}),
    "COc2mdsGetObjectLocationsMessage": (25, {"bucketId": 5, "fileId": 0x1122334455667788, "offsetOfFile": -1,
                                              "hopeLength": 1 << 32, "isFirst": 1}),
    "CResOc2mdsGetObjectLocationsMessage": (25, {"failed": 0, "errorCode": 0, "dataNum": 4, "parityNum": 2,
                                                 "pieceSize": 65536, "objectSize": 67108864, "fileType": 1,
                                                 "locations": {"fileLength": 200000000, "underConstruction": 1,
                                                               "objects": [_object(0, 2), _object(1, 0)]}}),
    "COc2mdsCloseObjectCollectionMessage": (26, {"bucketId": 5, "fileId": 0x1122334455667788,
                                                 "fileLength": 200000000, "lastObjectId": 2, "fileMode": 2}),
    "CResOc2mdsCloseObjectCollectionMessage": (26, {"failed": 0, "errorCode": 0}),
    "COc2mdsDeleteObjectCollectionMessage": (27, {"bucketId": 5, "fileId": 0x8877665544332211}),
    "CResOc2mdsDeleteObjectCollectionMessage": (27, {"failed": 0xFF, "errorCode": -40008}),
    "COc2mdsGetObjectCollectionInfoMessage": (28, {"fileId": 0x8877665544332211}),
    "CResOc2mdsGetObjectCollectionInfoMessage": (28, {"failed": 0, "errorCode": 0, "attr": {
        "fileLength": 200000000, "modifyTime": 1700000100, "createTime": 1700000000, "isWriting": 1,
        "dataNum": 4, "parityNum": 2}}),
    "COc2dnPrepareBlockMessage": (1, {"dataNum": 4, "parityNum": 2, "ecType": 1, "pushMode": 2, "pieceSize": 65536,
                                      "objectOffset": 1 << 26, "blockSize": 1 << 24, "block": BLOCK,
                                      "datanode": "ds-3", "currentOffset": 393216}),
    "CResOc2dnPrepareBlockMessage": (1, {"failed": 0xFF, "errorCode": -70000}),
    "COc2dnWriteBlockMessage": (41, {"block": BLOCK, "offsetInBlock": 131072, "isLastPacket": 0,
                                     "data": bytes(range(256)) * 4, "key": b"md5", "value": b""}),
    "CResOc2dnWriteBlockMessage": (41, {"failed": 0, "errorCode": 0, "endOfFile": 1}),
    "COc2dnReadBlockMessage": (42, {"block": BLOCK, "readLength": 65536, "startOffset": 131072}),
    "CResOc2dnReadBlockMessage": (42, {"failed": 0, "errorCode": 0, "endOfFile": 0,
                                       "data": bytes((i * 7) & 0xFF for i in range(300))}),
    "COc2dnGetBlockInfoMessage": (43, {"block": BLOCK}),
    "CResOc2dnGetBlockInfoMessage": (43, {"failed": 0, "errorCode": 0, "numBytes": 16777216}),
    "COc2dnHeartBeatMessage": (44, {}),
    "CResOc2dnHeartBeatMessage": (44, {}),
}


def sample_bytes(name):
    seq, values = SAMPLES[name]
    return encode(name, values, seq)


def sample_main(argv, samples, doc):
    """The "samples" / "check FILE" command line over a table of name -> (seq, values)."""

    def encoded(name):
        seq, values = samples[name]
        return encode(name, values, seq)

    if len(argv) == 2 and argv[1] == "samples":
        for name in sorted(samples):
            print(name, encoded(name).hex())
        return 0
    if len(argv) == 3 and argv[1] == "check":
        failures = 0
        seen = set()
        with open(argv[2]) as f:
            for line in f:
                if not line.strip():
                    continue
                name, hexdata = line.split()
                data = bytes.fromhex(hexdata)
                seen.add(name)
                try:
                    got_name, header, values = decode(data)
                except DecodeError as e:
                    print("%s: does not decode: %s" % (name, e))
                    failures += 1
                    continue
                seq, want = samples[name]
                if got_name != name or header["seq"] != seq or values != want:
                    print("%s: decoded as %s seq %d %r" % (name, got_name, header["seq"], values))
                    failures += 1
                if data != encoded(name):
                    # The file holds our encoders' bytes; the table is the second opinion.
                    print("%s: bytes differ\n  ours   %s\n  theirs %s" % (name, hexdata, encoded(name).hex()))
                    failures += 1
        for name in sorted(set(samples) - seen):
            print("%s: not checked" % name)
            failures += 1
        return 1 if failures else 0
    print(doc)
    return 2


def main(argv):
    return sample_main(argv, SAMPLES, __doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

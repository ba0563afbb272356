"""Checks of the python codec against the protocol's own worked figures."""

import struct
import unittest

import cloudproto as cp


def body_len(name, values):
    return len(cp.encode_body(name, values))


class Primitives(unittest.TestCase):
    def test_strings(self):
        self.assertEqual(bytes.fromhex("0400000061626300"), cp.enc_string("abc"))
        self.assertEqual(bytes.fromhex("00000000"), cp.enc_string(""))
        for raw, text, used in [("0100000000", "", 5), ("00000000", "", 4)]:
            r = cp.Reader(bytes.fromhex(raw))
            self.assertEqual(text, r.string())
            self.assertEqual(used, r.pos)
        with self.assertRaises(cp.DecodeError):
            cp.Reader(bytes.fromhex("050000006162")).string()

    def test_u64_and_block_id(self):
        self.assertEqual(bytes.fromhex("0807060504030201"), cp.enc_value("u64", 0x0102030405060708))
        rec = cp.enc_value(("rec", "BlockId"), {"fileId": 1, "objectId": 2, "blockId": 3})
        self.assertEqual(bytes.fromhex("0f000000" "0100000000000000" "0200" "03"), rec)

    def test_record_lengths(self):
        rec = cp.enc_value(("rec", "BlockId"), {"fileId": 1, "objectId": 2, "blockId": 3})
        longer = struct.pack("<I", 19) + rec[4:] + b"\xAA\xBB\xCC\xDD"
        r = cp.Reader(longer + b"\x01")
        self.assertEqual(3, cp.dec_value(("rec", "BlockId"), r)["blockId"])
        self.assertEqual(19, r.pos)
        for bad in (struct.pack("<I", 14) + rec[4:], struct.pack("<I", 40) + rec[4:]):
            with self.assertRaises(cp.DecodeError):
                cp.dec_value(("rec", "BlockId"), cp.Reader(bad))

    def test_lists(self):
        triple = cp.enc_value(("rec", "ShortTriple"), {"first": 1, "second": 2, "third": 3})
        for count in (0, -1):
            self.assertEqual([], cp.dec_value(("list", ("rec", "ShortTriple")), cp.Reader(struct.pack("<i", count))))
        with self.assertRaises(cp.DecodeError):
            cp.dec_value(("list", ("rec", "ShortTriple")), cp.Reader(struct.pack("<i", 3) + triple * 2))


class BodyLengths(unittest.TestCase):
    def test_worked_figures(self):
        empty_login = {"failed": 0, "errorCode": 0, "encryptType": "", "realm": "", "random": "", "layouts": []}
        stat = dict(cp.SAMPLES["CResOc2mdsGetSystemStatMessage"][1], m_mds_uuid="")
        node8 = {"addr": "10.0.0.1", "port": 1, "storageId": ""}
        bad = cp.SAMPLES["COc2mdsReportBadBlockNofity"][1]
        write = {"block": cp.BLOCK, "offsetInBlock": 0, "isLastPacket": 0, "data": None, "key": None, "value": None}
        prepare = dict(cp.SAMPLES["COc2dnPrepareBlockMessage"][1], datanode="", pushMode=0, currentOffset=0)
        cases = [
            ("COc2mdsRequestLoginMessage", {"clientname": "", "username": 1, "password": ""}, 12),
            ("CResOc2mdsRequestLoginMessage", empty_login, 21),
            ("CResOc2mdsGetSystemStatMessage", stat, 53),
            ("CResOc2mdsGetSupportECMessage", {"layouts": []}, 4),
            ("COc2mdsReportBadBlockNofity", bad, 70),
            ("CResOc2mdsCreateObjectBucketMessage", {"failed": 0, "errorCode": 0, "bucketId": 1}, 13),
            ("CResOc2mdsGetObjectBucketCapacityMessage",
             {"failed": 0, "errorCode": 0, "m_capacity": 1, "m_used_capacity": 2}, 21),
            ("COc2mdsCreateObjectCollectionMessage", {"bucketId": 1, "type": 0, "rule": 2}, 11),
            ("CResOc2mdsCreateObjectCollectionMessage", cp.SAMPLES["CResOc2mdsCreateObjectCollectionMessage"][1], 27),
            ("CResOc2mdsAllocContainerMessage", cp.SAMPLES["CResOc2mdsAllocContainerMessage"][1], 35),
            ("COc2mdsAllocStorageMessage", {"fileId": 1, "offset": 2, "bucketId": 3, "excludeNodes": []}, 28),
            ("COc2mdsAllocStorageMessage", {"fileId": 1, "offset": 2, "bucketId": 3, "excludeNodes": [node8]}, 53),
            ("COc2mdsGetObjectLocationsMessage", cp.SAMPLES["COc2mdsGetObjectLocationsMessage"][1], 33),
            ("CResOc2mdsGetObjectLocationsMessage",
             dict(cp.SAMPLES["CResOc2mdsGetObjectLocationsMessage"][1],
                  locations={"fileLength": 1, "underConstruction": 0, "objects": []}), 33),
            ("COc2mdsCloseObjectCollectionMessage", cp.SAMPLES["COc2mdsCloseObjectCollectionMessage"][1], 28),
            ("COc2mdsDeleteObjectCollectionMessage", cp.SAMPLES["COc2mdsDeleteObjectCollectionMessage"][1], 16),
            ("CResOc2mdsGetObjectCollectionInfoMessage", cp.SAMPLES["CResOc2mdsGetObjectCollectionInfoMessage"][1], 28),
            ("COc2dnPrepareBlockMessage", prepare, 51),
            ("COc2dnWriteBlockMessage", write, 44),
            ("COc2dnWriteBlockMessage", dict(write, data=b""), 45),
            ("COc2dnWriteBlockMessage", dict(write, data=bytes(4096)), 4141),
            ("COc2dnReadBlockMessage", cp.SAMPLES["COc2dnReadBlockMessage"][1], 23),
            ("CResOc2dnReadBlockMessage", {"failed": 0, "errorCode": 0, "endOfFile": 1, "data": None}, 14),
            ("CResOc2dnWriteBlockMessage", cp.SAMPLES["CResOc2dnWriteBlockMessage"][1], 6),
            ("CResOc2dnGetBlockInfoMessage", cp.SAMPLES["CResOc2dnGetBlockInfoMessage"][1], 9),
        ]
        for name, values, length in cases:
            with self.subTest(name=name, length=length):
                self.assertEqual(length, body_len(name, values))

    def test_every_sample_round_trips(self):
        for name in cp.SAMPLES:
            with self.subTest(name=name):
                got, header, values = cp.decode(cp.sample_bytes(name))
                self.assertEqual((name, cp.SAMPLES[name][1]), (got, values))


class Decoding(unittest.TestCase):
    def test_optional_tails(self):
        stat = cp.encode_body("CResOc2mdsGetSystemStatMessage", cp.SAMPLES["CResOc2mdsGetSystemStatMessage"][1])
        for cut in (41, 45):
            body = stat[:41] + (b"\0\0\0\0" if cut == 45 else b"")
            v = cp.decode_body("CResOc2mdsGetSystemStatMessage", body)
            self.assertEqual(("", 0), (v["m_mds_uuid"], v["m_reserved_capacity"]))
        prep = cp.encode_body("COc2dnPrepareBlockMessage",
                              dict(cp.SAMPLES["COc2dnPrepareBlockMessage"][1], datanode=""))
        self.assertEqual(0, cp.decode_body("COc2dnPrepareBlockMessage", prep[:43])["currentOffset"])

    def test_length_field_beyond_byte_string(self):
        body = bytearray(cp.encode_body("CResOc2dnReadBlockMessage", cp.SAMPLES["CResOc2dnReadBlockMessage"][1]))
        struct.pack_into("<I", body, 6, 301)
        with self.assertRaises(cp.DecodeError):
            cp.decode_body("CResOc2dnReadBlockMessage", bytes(body))

    def test_header_reserved_bits_and_magic(self):
        msg = cp.encode("CResOc2mdsHeartBeatMessage", {}, 9, reserved=0x3FF)
        self.assertEqual(0x3FF, cp.unpack_header(msg)["reserved"])
        self.assertEqual(0, cp.unpack_header(msg)["bodyLength"])
        with self.assertRaises(cp.DecodeError):
            cp.unpack_header(b"\x02" + msg[1:])
        with self.assertRaises(cp.DecodeError):
            cp.unpack_header(msg[:12] + b"QZCT")

    def test_stream_cut_in_any_split(self):
        stream = b"".join(cp.sample_bytes(n) for n in sorted(cp.SAMPLES))
        for step in (1, 7, 16, 1000):
            cutter = cp.StreamCutter()
            out = []
            for i in range(0, len(stream), step):
                out += cutter.feed(stream[i:i + step])
            self.assertEqual(len(cp.SAMPLES), len(out))
            self.assertEqual(stream, b"".join(out))


if __name__ == "__main__":
    unittest.main()

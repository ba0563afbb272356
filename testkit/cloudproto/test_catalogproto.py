"""Self-checks of the catalog message tables (python3 -m unittest test_catalogproto)."""

import struct
import unittest

import catalogproto as cat
import cloudproto as cp


class CatalogCodec(unittest.TestCase):
    def test_every_sample_round_trips(self):
        self.assertEqual(36, len(cat.CATALOG))
        for name, (seq, values) in cat.SAMPLES.items():
            got, header, decoded = cp.decode(cat.sample_bytes(name))
            self.assertEqual((name, seq, values), (got, header["seq"], decoded))

    def test_login_response_without_user_id(self):
        body = cat.sample_bytes("CResFc2csLoginCatalogServiceMessage")[16:-4]
        self.assertEqual(0, cp.decode_body("CResFc2csLoginCatalogServiceMessage", body)["userid"])

    def test_fixed_sizes(self):
        sizes = {"CResFc2csOpenFileMessage": 39, "CResFc2csGetFileInfoMessage": 31, "CResFc2csFindBucketMessage": 13,
                 "CResFc2csCreateBucketMessage": 5, "CFc2csListBucketMessage": 8}
        for name, size in sizes.items():
            self.assertEqual(size, len(cat.sample_bytes(name)) - 16, name)

    def test_status_record_counts_itself_and_skips_a_longer_tail(self):
        record = struct.pack("<I", 32) + cp.enc_string("") + struct.pack("<QII", 7, 1, 2) + b"\xAA" * 8
        body = struct.pack("<BiII", 0, 0, 0, 2) + record + record
        values = cp.decode_body("CResFc2csListFileRangeMessage", body)
        self.assertEqual([7, 7], [r["fileLength"] for r in values["status"]])


if __name__ == "__main__":
    unittest.main()

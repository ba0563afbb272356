"""The encoder against the worked figures of the device protocol."""

import struct
import unittest

import devproto as dp


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


class LoginTest(unittest.TestCase):
    def test_short_and_long_forms(self):
        p = dp.login_req("alice", "secret")
        self.assertEqual(32, len(p))
        self.assertEqual(0, u32(p, 4))
        self.assertEqual(b"alice\0\0\0", p[8:16])
        self.assertEqual(b"secret\0\0", p[16:24])
        self.assertEqual(bytes([0x04, 0x01, 0, 0, 0x3C, 0, 0xA1, 0xAA]), p[24:32])
        p = dp.login_req("operator9", "pw")
        self.assertEqual(b"operator9&&pw", p[32:])
        self.assertEqual(13, u32(p, 4))

    def test_reply_bytes(self):
        p = dp.login_rep(True, 5, 100, 1)
        self.assertEqual((0, 100, 0, 0x50), (p[8], p[10], p[2], p[3]))
        p = dp.login_rep(True, 5, 300, 1)
        self.assertEqual((44, 1), (p[10], p[2]))

    def test_sub_reply_of_last_connection(self):
        self.assertEqual(2, dp.sublogin_rep(5, True, 1, 100, channel_count=100)[12])
        self.assertEqual(1, dp.sublogin_rep(5, True, 1, 99, channel_count=100)[12])

    def test_delete_response_fault_code(self):
        self.assertIn(b"FaultCode:OK_Restart\r\n\r\n", dp.delconn_rep(1, 3))


class MediaTest(unittest.TestCase):
    def test_playback_start_year_and_end_time(self):
        p = dp.playback_req(5, 1, 0, start_time=(2015, 6, 1, 12, 30, 0), end_time=(2015, 6, 1, 23, 59, 58), by_time=1)
        self.assertEqual(bytes([0xDF, 0x07]), p[9:11])
        self.assertEqual((2015, 6, 1, 23, 59, 58), dp.unpack_time(u32(p, 28)))
        self.assertEqual(15, u32(p, 28) >> 26)

    def test_text_playback_has_four_tabs(self):
        p = dp.playback_req(6, 1, 0, end_time=(2015, 6, 1, 23, 59, 58))
        self.assertIn(b"\r\n\t\t\t\tStartTime:", p)
        self.assertIn(b"EndTime:2015&6&1&23&59&58\r\n", p)

    def test_search_reply_length(self):
        p = dp.search_rep([bytes(80)] * 3)
        self.assertEqual(272, len(p))
        self.assertEqual(240, u32(p, 4))
        self.assertEqual(0x0F, p[16])

    def test_udp_real_monitor_block(self):
        p = dp.realplay_req(5, 16, 1, channel=3, stream=1, state=1, ip="192.168.1.20", port=5000)
        self.assertEqual(72, len(p))
        self.assertEqual(bytes([192, 168, 1, 20]), p[32:36])
        self.assertEqual(5000, struct.unpack_from("<H", p, 36)[0])

    def test_end_mark(self):
        p = dp.playback_data(2, end=True)
        self.assertEqual((32, 0x12, 2), (len(p), p[15], p[8]))


class ConfigTest(unittest.TestCase):
    def test_config_reply(self):
        p = dp.queryconfig_rep(3, bytes(256))
        self.assertEqual(288, len(p))
        self.assertEqual(b"config", p[8:14])
        self.assertEqual(2, p[19])

    def test_channel_info(self):
        p = dp.chaninfo_rep(1, "abc")
        self.assertEqual(b"abc\0", p[32:])
        self.assertEqual(4, u32(p, 4))
        self.assertEqual(32, len(dp.chaninfo_rep(2, "abc")))

    def test_ethernet_lengths(self):
        self.assertEqual(32, len(dp.ethernet_config(1)))
        self.assertEqual(72, len(dp.ethernet_config(0)))


class InfoTest(unittest.TestCase):
    def test_lengths(self):
        self.assertEqual(53, len(dp.sysinfo_rep(26, b"anything")))
        self.assertEqual(104, len(dp.useraccount_rep(1)))
        self.assertEqual(81, len(dp.useraccount_rep(5)))
        self.assertEqual(32, len(dp.useraccount_rep(3)))
        p = dp.useraccount_rep(9, "alice", "abc")
        self.assertEqual((65, 0), (len(p), p[-1]))

    def test_alarm_blocks(self):
        p = dp.alarm_rep(100, 1, [5, 40])
        self.assertEqual(144, len(p))
        self.assertEqual([0x20, 0x100, 0, 0], [u32(p, 36 * k + 32) for k in range(4)])
        self.assertEqual([0, 1, 2, 3], [p[36 * k + 13] for k in range(4)])
        self.assertEqual(0xFFFFFFFF, u32(dp.alarm_rep(16, 6, [3]), 32))
        self.assertEqual(0, u32(dp.alarm_rep(16, 6, None), 32))
        self.assertEqual(b"FiberState:1\r\nFiberState:0\r\n\r\n", dp.alarm_rep(2, 14, [1]))


class JsonTest(unittest.TestCase):
    def test_layout(self):
        self.assertEqual('{ "id" : 7, "params" : null, "result" : true }\n',
                         dp.json_text(dp.faker_rep_json("eventManager.detach", id_=7)))
        text = dp.json_text(dp.faker_rep_json("eventManager.factory.instance", id_=5))
        self.assertEqual('{ "id" : 5, "params" : null, "result" : 91387 }\n', text)
        self.assertEqual(48, len(text))
        self.assertNotIn('"id"', dp.json_text(dp.faker_rep_json("system.listMethod")))
        self.assertEqual("{  }\n", dp.json_text({}))

    def test_unknown_method_packet(self):
        p = dp.faker_rep(0xF6, 9, "nothing")
        self.assertEqual((32, 1, 9), (len(p), p[12], u32(p, 8)))


if __name__ == "__main__":
    unittest.main()

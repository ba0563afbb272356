#!/usr/bin/env python3
"""The program Mimora from the build tree serving the station's recordings to the python fake
platform: record search, download and playback on the channel's sub-connection, seek, pause
and stop. The Records rows are written by the station's own code (station_records), the
recordings by ffmpeg and the independent QZAV writer; the reassembled download is compared
byte for byte with the file, the reassembled playback frame by frame with the recording (read
by the independent QZAV reader).

Run: MIMORA=... STATION_RECORDS=... QZAVGEN=... python3 mimora_recordings_test.py
(testkit/devproto and testkit/davcheck on PYTHONPATH).
"""

import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import davcheck
import devproto as dp
import fakeplatform as fp
from mimora_platform_test import CHANNELS, PASSWORD, USER, Mimora, u32

START = (2016, 3, 24, 10, 0, 0)
START_TEXT = "2016-03-24 10:00:00"
END_TEXT = "2016-03-24 10:05:30"
# The channel of a recording far larger than what a sub-connection's buffers hold.
LONG_CHANNEL = 5


def read_data(conn, quiet=5.0):
    """The playback-data packets on a sub-connection up to the end mark: (packets, bytes, ended)."""
    packets, data = [], bytearray()
    while True:
        p = conn.read(quiet)
        if p is None:
            return packets, bytes(data), False
        if p[0] != 0xBB:
            continue  # the sub-connection's keep-alives
        packets.append(p)
        if len(p) == 32 and p[15] == 0x12:
            return packets, bytes(data), True
        data += p[32:]


def frames_of(data):
    frames, errors = davcheck.check(data)
    return [(f["type"], f["bodylen"], f["body_crc32"]) for f in frames], errors


class RecordingsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.platform = fp.FakePlatform([(USER, PASSWORD)], channel_count=CHANNELS)
        cls.mimora = Mimora(cls.platform.port, start=False)
        home = cls.mimora.home
        cls.save = os.path.join(home, "save")
        os.makedirs(cls.save)
        # The recordings: a QZAV recording (H.264 and audio) and a larger file for downloads.
        h264 = os.path.join(home, "a.h264")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=25",
                        "-frames:v", "75", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "25",
                        "-x264-params", "aud=1", "-pix_fmt", "yuv420p", "-f", "h264", h264], check=True)
        cls.recording = os.path.join(cls.save, "20160324", "rec.dav")
        os.makedirs(os.path.dirname(cls.recording))
        subprocess.run(["python3", os.environ["QZAVGEN"], cls.recording, "--h264", h264, "--audio-every", "2",
                        "--width", "352", "--height", "288"], check=True)
        cls.long = os.path.join(cls.save, "20160324", "long.dav")
        subprocess.run(["python3", os.environ["QZAVGEN"], cls.long, "--h264", h264, "--audio-every", "2",
                        "--width", "352", "--height", "288", "--size-mib", "12"], check=True)
        cls.big = os.path.join(cls.save, "big.bin")
        with open(cls.big, "wb") as f:
            f.write(os.urandom(16 << 20))
        # Rows of channels 0 (the recording), 3 (the large file) and the long recording's,
        # written by the station.
        for path, channel in ((cls.recording, 0), (cls.big, 3), (cls.long, LONG_CHANNEL)):
            subprocess.run([os.environ["STATION_RECORDS"], home, path, START_TEXT, END_TEXT,
                            str(os.path.getsize(path)), str(channel)], check=True)
        cls.mimora.start(save_path=cls.save)
        cls.session = cls.platform.wait_session(0)
        if cls.session is None:
            cls.mimora.stop()
            raise AssertionError("Mimora did not link up with the platform")
        cls.main = cls.session.main

    @classmethod
    def tearDownClass(cls):
        if cls.mimora.process.poll() is not None:
            # The program ended under the tests: what it said last tells why.
            print("Mimora ended with %s:\n%s" % (cls.mimora.process.returncode, "\n".join(cls.mimora.lines[-40:])))
        cls.mimora.stop()
        cls.platform.close()

    def reply(self, command, timeout=3.0):
        return self.main.read_until(command, timeout)

    def test_search_finds_the_row_of_the_second_and_channel(self):
        self.main.send(dp.search_req(1, *START))
        p = self.reply(0xB6)
        self.assertIsNotNone(p)
        self.assertEqual(112, len(p))
        record = p[32:]
        self.assertEqual(80, record[0])
        self.assertEqual(dp.packed_time(*START), u32(record, 4))
        self.assertEqual(dp.packed_time(2016, 3, 24, 10, 5, 30), u32(record, 8))
        self.assertEqual(os.path.getsize(self.recording), u32(record, 12))
        self.assertEqual(1, u32(record, 48))
        self.main.send(dp.search_req(2, *START))
        self.assertEqual(32, len(self.reply(0xB6)))

    def test_download_is_the_file_byte_for_byte(self):
        with open(self.recording, "rb") as f:
            want = f.read()
        # The binary request (data on sub-connection channel + 1) and the text form naming a
        # connection number (data on sub-connection number + channel + 1).
        for request, sub in ((dp.playback_req(5, 1, download=1, channel=0, start_time=START), 1),
                             (dp.playback_req(6, 1, download=1, channel=0, start_time=START, connection=2), 3)):
            self.main.send(request)
            packets, data, ended = read_data(self.session.subs[sub])
            self.assertTrue(ended)
            self.assertEqual(want, data)
            self.assertTrue(all(len(p) <= 32 + 5120 and p[8] == 1 for p in packets))

    def test_playback_frames_are_the_recording_frames(self):
        with open(self.recording, "rb") as f:
            source, errors = frames_of(f.read())
        self.assertEqual([], errors)
        self.main.send(dp.playback_req(5, 1, channel=0, start_time=START))
        packets, data, ended = read_data(self.session.subs[1])
        self.assertTrue(ended)
        self.assertTrue(all(len(p) <= 32 + 32736 for p in packets))
        played, errors = frames_of(data)
        self.assertEqual([], errors)
        self.assertEqual(source, played)
        self.main.send(dp.playback_req(5, 0, channel=0))

    def held_until_logged(self, sub, text, writes, gap=0.0):
        """Sends the writes (gap seconds apart) with the sub-connection unread until the device
        logs text once more: it holds back a few MiB at most meanwhile, however late the device
        reads the request. Whether the text came."""
        count = lambda: sum(text in line for line in self.mimora.lines)
        before = count()
        sub.hold()
        for i, write in enumerate(writes):
            if i:
                time.sleep(gap)
            self.main.send(write)
        end = time.monotonic() + 5
        while count() == before and time.monotonic() < end:
            time.sleep(0.01)
        sub.release()
        return count() > before

    def test_paused_download_seeks_and_resumes(self):
        with open(self.big, "rb") as f:
            want = f.read()
        sub = self.session.subs[4]
        # The pause follows the start in the same write.
        self.assertTrue(self.held_until_logged(sub, "Pause", [
            dp.playback_req(5, 1, download=1, channel=3, start_time=START) + dp.pause_req(5, 3, playing=False)]))
        _, before, ended = read_data(sub, quiet=0.5)
        self.assertFalse(ended)
        self.assertEqual(want[:len(before)], before)
        offset = (12 << 20) + 10240
        self.assertLess(len(before), offset)
        self.main.send(dp.seek_req(5, 3, 0, offset))
        self.main.send(dp.pause_req(5, 3, playing=True))
        _, after, ended = read_data(sub)
        self.assertTrue(ended)
        self.assertEqual(want[offset:], after)

    def test_stopped_playback_sends_nothing_more(self):
        with open(self.long, "rb") as f:
            source, errors = frames_of(f.read())
        self.assertEqual([], errors)
        sub = self.session.subs[LONG_CHANNEL + 1]
        # The playback fills what the unread sub-connection holds, then waits: the stop finds it
        # far from its end.
        self.assertTrue(self.held_until_logged(sub, "Close Playback", [
            dp.playback_req(5, 1, channel=LONG_CHANNEL, start_time=START),
            dp.playback_req(5, 0, channel=LONG_CHANNEL)], gap=0.3))
        _, data, ended = read_data(sub, quiet=0.5)
        # Whatever left before the stop, whole frames of the recording from its start and no
        # end mark behind them.
        self.assertFalse(ended)
        played, errors = frames_of(data)
        self.assertEqual([], errors)
        self.assertLess(len(played), len(source))
        self.assertEqual(source[:len(played)], played)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The program Mimora from the build tree against the python fake platform: registration,
login against the configured account, the sub-connections, the answering modules, a lost link
rebuilt, and discovery over UDP. Each case runs against one Mimora process, whose fixed ports
are moved to free ones.

Run: MIMORA=/path/to/Mimora python3 mimora_platform_test.py (testkit/devproto on PYTHONPATH).
"""

import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import devproto as dp
import fakeplatform as fp

USER = "operator1"
PASSWORD = "pass-word-1"
CHANNELS = 100


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def reserved_port():
    """A loopback TCP port held while the socket lives: bound with SO_REUSEADDR, never listening,
    so no other socket of the machine gets the number, while the program's listener (which
    binds with the option too) can take it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    return s


def write_settings(home, user, password, svr_ip, svr_port, save_path=None):
    folder = os.path.join(home, "Orvex Tech")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "Vaskor.conf"), "w") as f:
        f.write("[General]\nSimulatorUser=%s\nSimulatorPwd=%s\n\n" % (user, password))
        f.write("[RecordSavePath]\n")
        if save_path is not None:
            f.write("1\\SavePath=%s\n" % save_path)
        f.write("2\\SvrIp=%s\n3\\SvrPort=%s\nsize=3\n" % (svr_ip, svr_port))


class Mimora:
    """The program with its own settings folder and ports; its standard output collected. It
    runs from a copy in that folder, which is also where it finds the record database."""

    def __init__(self, platform_port, start=True):
        self.home = tempfile.mkdtemp(prefix="mimora-test-")
        self._local = reserved_port()
        self.local_port = self._local.getsockname()[1]
        self.discovery_port = free_port(socket.SOCK_DGRAM)
        self.platform_port = platform_port
        self.lines = []
        if start:
            self.start()

    def start(self, save_path=None):
        env = dict(os.environ, XDG_CONFIG_HOME=self.home, MIMORA_PLATFORM_PORT=str(self.platform_port),
                   MIMORA_LOCAL_PORT=str(self.local_port), MIMORA_DISCOVERY_PORT=str(self.discovery_port))
        env.pop("DISPLAY", None)
        # The address carries a port: only the text before the colon counts.
        write_settings(self.home, USER, PASSWORD, "127.0.0.1:9000", "8080", save_path)
        # Under a name of its own: a station under test elsewhere on this machine ends every
        # process named "Mimora".
        program = os.path.join(self.home, "mimora-under-test")
        shutil.copy2(os.environ["MIMORA"], program)
        self.process = subprocess.Popen([program], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, preexec_fn=self._end_with_parent)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    @staticmethod
    def _end_with_parent():
        # The program never ends by itself: it must not outlive a test run that is killed.
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.decode(errors="replace").rstrip("\n"))

    def stop(self):
        self.process.kill()
        self.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)
        self._local.close()


class PlatformTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A wrong password first: the device answers it and waits for the next try.
        cls.platform = fp.FakePlatform([(USER, "wrong"), (USER, PASSWORD)], channel_count=CHANNELS)
        cls.mimora = Mimora(cls.platform.port)
        cls.first = cls.platform.wait_session(0)
        if cls.first is None:
            cls.mimora.stop()
            raise AssertionError("Mimora did not link up with the platform")

    @classmethod
    def tearDownClass(cls):
        cls.mimora.stop()
        cls.platform.close()

    def current(self):
        return self.platform.sessions[-1]

    def ask(self, conn, request, expect=1, timeout=3.0):
        """Sends a request; the packets that answer it (keep-alive replies on sub-connections
        are the device's own heartbeats as well, and are skipped unless asked for)."""
        conn.send(request)
        out = []
        while len(out) < expect:
            p = conn.read(timeout)
            if p is None:
                break
            if p[0] == 0xB1 and request[0] != 0xA1:
                continue
            out.append(p)
        return out

    def assert_silent(self, conn):
        """Nothing answered the request before: the keep-alive reply is the next packet."""
        conn.send(dp.bare(0xA1))
        p = conn.read(3.0)
        self.assertIsNotNone(p)
        self.assertEqual(dp.bare(0xB1), p)

    def test_registration_login_and_sub_connections(self):
        main = self.first.main.registration["raw"]
        self.assertEqual(64, len(main))
        self.assertEqual((0xB4, 0, 32, 7, 0, 0), (main[0], main[3], u32(main, 4), main[8], u32(main, 24), main[28]))
        self.assertEqual(b"8080" + bytes(28), main[32:])

        refused, accepted = self.first.login_replies
        self.assertEqual((0xB0, 1, 0), (refused[0], refused[8], u32(refused, 16)), "refused on the same connection")
        self.assertNotEqual(0, refused[9], "a reason is given")
        self.assertEqual((0, 0, CHANNELS, 0, 0x50), (accepted[8], accepted[9], accepted[10], accepted[2], accepted[3]))
        session = u32(accepted, 16)
        self.assertEqual(session, self.first.session_id)

        self.assertEqual(list(range(1, CHANNELS + 2)), sorted(self.first.subs))
        for n, conn in self.first.subs.items():
            reg = conn.registration["raw"]
            self.assertEqual((session, n, b"8080"), (u32(reg, 24), reg[28], reg[32:36]))
            reply = self.first.sub_replies[n]
            self.assertEqual((0xF1, session, 1, n, 0), (reply[0], u32(reply, 8), reply[12], reply[13], reply[14]))

    def test_keep_alive_and_logout(self):
        s = self.current()
        for conn in (s.main, s.subs[1], s.subs[CHANNELS + 1]):
            self.assertEqual([dp.bare(0xB1)], self.ask(conn, dp.bare(0xA1)))
        # A logout is not answered and leaves the connection logged in.
        s.main.send(dp.logout_req(s.session_id))
        self.assert_silent(s.main)
        # Nor is a packet of no known category; the connection stays.
        s.main.send(dp.packet(0x99))
        self.assert_silent(s.main)

    def test_configuration(self):
        main = self.current().main
        cases = [  # type, result, body
            (133, 0, b"1:Auto\0"),
            (126, 0, bytes(640)),
            (127, 0, bytes(2880)),
            (2, 0, bytes(88)),
            (0, 0, bytes(13) + b"\1" + bytes(8)),
            (39, 0, b"eth0::0.0.0.0::0.0.0.0::0.0.0.0::02:5C:3E:71:B4:0D::balcance::Auto::Auto"),
            (5, 2, b""),
        ]
        for config_type, result, body in cases:
            with self.subTest(config_type=config_type):
                (reply,) = self.ask(main, dp.queryconfig_req(config_type, b17=3, b18=4))
                self.assertEqual(dp.queryconfig_rep(config_type, body, b17=3, b18=4, b19=result), reply)

        names = "&&".join("Channel%d" % n for n in range(CHANNELS))
        self.assertEqual(1088, len(names))
        self.assertEqual([dp.chaninfo_rep(1, names)], self.ask(main, dp.chaninfo_req(1)))
        self.assertEqual([dp.chaninfo_rep(0, "")], self.ask(main, dp.chaninfo_req(0)))
        # Two requests written in pieces of 1, 2 and 3 bytes are answered whole and in order.
        main.send_split(dp.queryconfig_req(133) + dp.chaninfo_req(1), [1, 2, 3])
        self.assertEqual(dp.queryconfig_rep(133, b"1:Auto\0", b19=0), main.read(3))
        self.assertEqual(dp.chaninfo_rep(1, names), main.read(3))

        first = self.ask(main, dp.addconn_req(7, 1))[0]
        second = self.ask(main, dp.addconn_req(8, 1))[0]
        self.assertEqual(dp.addconn_rep(0, 7, "127.0.0.1", 37777, 101), first)
        self.assertEqual(dp.addconn_rep(0, 8, "127.0.0.1", 37777, 102), second)
        self.assertEqual([dp.delconn_rep(0, 9)], self.ask(main, dp.delconn_req(9, 555)), "an unknown one is OK")

    def test_system_information_media_and_accounts(self):
        main = self.current().main
        (t1,) = self.ask(main, dp.sysinfo_req(1))
        self.assertEqual((0xB4, 0x58, 32, 0, 0x39, CHANNELS), (t1[0], t1[3], u32(t1, 4), t1[16], t1[18], t1[34]))
        (t2,) = self.ask(main, dp.sysinfo_req(2))
        self.assertEqual(240, u32(t2, 4))
        self.assertEqual(t2[32 + 144:32 + 192], t2[32 + 192:])
        self.assertEqual(0x74CA3377, u32(t2, 32 + 144 + 12))
        (t8,) = self.ask(main, dp.sysinfo_req(8))
        self.assertEqual(b"12345" + bytes(27), t8[32:])
        (t4,) = self.ask(main, dp.sysinfo_req(4))
        self.assertEqual((2, 32), (t4[16], len(t4)))
        (t26,) = self.ask(main, dp.sysinfo_req(26))
        self.assertEqual(dp.FUNCTION_LIST, t26[32:])

        self.assertEqual([dp.mediacap_rep(3, bytes(8), b8=0)], self.ask(main, dp.mediacap_req(3)))

        self.assertEqual([dp.useraccount_rep(9, USER, PASSWORD)], self.ask(main, dp.useraccount_req(9)))
        self.assertEqual([dp.useraccount_rep(5)], self.ask(main, dp.useraccount_req(5)))
        self.assertEqual([dp.useraccount_rep(3)], self.ask(main, dp.useraccount_req(3)))

    def test_real_monitor_alarm_and_json(self):
        main = self.current().main
        # Protocol version 5 has no real-monitor reply; a channel that does not exist changes
        # nothing either.
        for channel in (5, 100):
            main.send(dp.realplay_req(5, CHANNELS, 0, channel=channel, stream=1, state=1))
            self.assert_silent(main)

        replies = self.ask(main, dp.alarm_req(1, 0, 0, b8=3), expect=4)
        self.assertEqual(dp.alarm_rep(CHANNELS, 1, b8=3), b"".join(replies))
        self.assertEqual([0, 1, 2, 3], [p[13] for p in replies])
        main.send(dp.alarm_req(9, 0, 0))
        self.assert_silent(main)

        text = '{"id":5,"method":"eventManager.attach","session":12}'
        (reply,) = self.ask(main, dp.faker_req(77, 12, text))
        body = reply[32:].decode()
        self.assertTrue(body.startswith('{ "id" : 5, "params" : { "SID" : 1000'), body)
        self.assertTrue(body.endswith(' }, "result" : true }\n'), body)

    def test_only_logged_in_connections_get_answers(self):
        local = fp.connect_to_device(self.mimora.local_port)
        try:
            # The user list carries the account's password: not for a connection that has not
            # logged in.
            local.send(dp.useraccount_req(9))
            self.assertIsNone(local.read(1.0))
            # A sub-connection login from a connection the device did not open is refused on
            # that connection; the session's own sub-connection of that number stays.
            s = self.current()
            local.send(dp.sublogin_req_raw(s.session_id, 5))
            reply = local.read(3.0)
            self.assertIsNotNone(reply)
            self.assertEqual((0xF1, s.session_id, 5, 1), (reply[0], u32(reply, 8), reply[13], reply[14]))
            self.assertEqual([dp.bare(0xB1)], self.ask(s.subs[5], dp.bare(0xA1)))
            # A wrong account is refused here too, and the connection stays.
            self.assertEqual(1, self.ask(local, dp.login_req(USER, "guess"))[0][8])
            self.assertEqual(1, self.ask(local, dp.login_req("", ""))[0][8])
        finally:
            local.close()

    def test_zz_lost_link_is_rebuilt(self):
        before = len(self.platform.sessions)
        old = self.current()
        old.main.close(reset=True)
        fresh = self.platform.wait_session(before)
        self.assertIsNotNone(fresh, "a new connection procedure; the program %s, its last lines:\n%s" % (
            "running" if self.mimora.process.poll() is None else "ended with %r" % self.mimora.process.returncode,
            "\n".join(self.mimora.lines[-20:])))
        self.assertNotEqual(old.session_id, fresh.session_id)
        for n in (1, CHANNELS + 1):
            self.assertTrue(old.subs[n].wait_closed(), "the old session's sub-connections are closed")
        self.assertEqual([dp.bare(0xB1)], self.ask(fresh.main, dp.bare(0xA1)))
        end = time.monotonic() + 3
        while "Reconnect----------------" not in self.mimora.lines and time.monotonic() < end:
            time.sleep(0.05)
        self.assertIn("Reconnect----------------", self.mimora.lines)

    def test_discovery(self):
        port = self.mimora.discovery_port
        (answer,) = fp.discovery_query(port, dp.queryconfig_req(2), 1)
        self.assertEqual(147, len(answer))
        self.assertEqual((0xB3, 1, 0x1B, 88, b"config\0", 2), (answer[0], answer[1], answer[2], u32(answer, 4),
                                                              answer[8:15], answer[16]))
        self.assertEqual(bytes([127, 0, 0, 1]), answer[56:60])
        self.assertEqual(struct.pack("<H", self.mimora.local_port), answer[98:100])
        self.assertEqual(b"BC-30-5B-B4-A9-CFIPC-XXX05\0\0", answer[119:])
        # Any configuration type, and each query of a datagram, gets the answer.
        self.assertEqual([answer, answer], fp.discovery_query(port, dp.queryconfig_req(7) + dp.queryconfig_req(2), 2))
        self.assertEqual([], fp.discovery_query(port, dp.sysinfo_req(1), 1, timeout=0.5))


if __name__ == "__main__":
    unittest.main()

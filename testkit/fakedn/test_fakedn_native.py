#!/usr/bin/env python3
"""The native fake data node answers as the python one does, read with the independent codec.

  test_fakedn_native.py PATH_TO_fakedn_native
"""
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloudproto"))
import cloudproto as cp  # noqa: E402

BINARY = None
BLOCK = {"fileId": 77, "objectId": 3, "blockId": 2}
OTHER = {"fileId": 77, "objectId": 3, "blockId": 5}


class NativeDataNode(unittest.TestCase):
    def setUp(self):
        self.proc = subprocess.Popen([BINARY, "--nodes", "2"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        first = self.proc.stdout.readline().split()
        self.assertEqual(first[0], "PORTS")
        self.ports = [int(p) for p in first[1:]]
        self.assertEqual(len(self.ports), 2)
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.close()
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def connect(self, node=0):
        c = socket.create_connection(("127.0.0.1", self.ports[node]))
        self.conns.append(c)
        return c

    def exchange(self, conn, name, values, seq, pieces=1):
        """Sends the message (split into `pieces` sends) and reads one whole answer."""
        data = cp.encode(name, values, seq)
        step = max(1, len(data) // pieces)
        for i in range(0, len(data), step):
            conn.sendall(data[i:i + step])
        cutter = cp.StreamCutter()
        while True:
            chunk = conn.recv(1 << 20)
            self.assertTrue(chunk, "connection closed")
            whole = cutter.feed(chunk)
            if whole:
                rname, header, reply = cp.decode(whole[0])
                self.assertEqual(rname, name.replace("COc2dn", "CResOc2dn"))
                self.assertEqual(header["seq"], seq)
                return reply

    def write(self, conn, block, offset, data, last=0, seq=1):
        return self.exchange(conn, "COc2dnWriteBlockMessage",
                             {"block": block, "offsetInBlock": offset, "isLastPacket": last, "data": data,
                              "key": None, "value": None}, seq, pieces=7)

    def read(self, conn, block, start, length, seq=9):
        return self.exchange(conn, "COc2dnReadBlockMessage",
                             {"block": block, "readLength": length, "startOffset": start}, seq)

    def test_written_pieces_read_back_in_any_cut(self):
        c = self.connect()
        prep = dict(cp.SAMPLES["COc2dnPrepareBlockMessage"][1], block=BLOCK)
        self.assertEqual(self.exchange(c, "COc2dnPrepareBlockMessage", prep, 5), {"failed": 0, "errorCode": 0})
        first = bytes((k * 7) % 256 for k in range(300000))
        second = bytes((k * 13 + 1) % 256 for k in range(1 << 20))
        self.assertEqual(self.write(c, BLOCK, 0, first, seq=6), {"failed": 0, "errorCode": 0, "endOfFile": 0})
        self.write(c, BLOCK, len(first), second, seq=7)
        self.write(c, BLOCK, 0, None, last=1, seq=8)
        whole = first + second
        info = self.exchange(c, "COc2dnGetBlockInfoMessage", {"block": BLOCK}, 10)
        self.assertEqual(info, {"failed": 0, "errorCode": 0, "numBytes": len(whole)})
        # Another connection to the same node sees the block; ends of the block set endOfFile.
        d = self.connect()
        for start, length, eof in ((0, 65536, 0), (250000, 100000, 0), (len(whole) - 10, 10, 1), (len(whole) - 4, 64, 1)):
            got = self.read(d, BLOCK, start, length)
            self.assertEqual((got["failed"], got["errorCode"], got["endOfFile"]), (0, 0, eof))
            self.assertEqual(got["data"], whole[start:start + length], (start, length))

    def test_unknown_blocks_and_reads_past_the_end_fail(self):
        c = self.connect(1)
        self.write(c, BLOCK, 0, b"abc")
        self.assertEqual(self.read(c, OTHER, 0, 10)["errorCode"], -70003)
        self.assertEqual(self.read(c, BLOCK, 4, 10)["errorCode"], -70006)
        info = self.exchange(c, "COc2dnGetBlockInfoMessage", {"block": OTHER}, 3)
        self.assertEqual((info["failed"], info["errorCode"]), (1, -70003))
        # Nodes keep their own blocks.
        self.assertEqual(self.read(self.connect(0), BLOCK, 0, 3)["errorCode"], -70003)

    def test_heartbeat_and_commands(self):
        """Acknowledged commands; forgetting drops the stored blocks."""
        c = self.connect()
        self.assertEqual(self.exchange(c, "COc2dnHeartBeatMessage", {}, 44), {})
        self.proc.stdin.write('{"id":12,"sync":true}\n')
        self.proc.stdin.flush()
        self.assertEqual(self.proc.stdout.readline().strip(), '{"ev":"ack","id":12}')
        self.write(c, BLOCK, 0, b"kept until forgotten")
        self.proc.stdin.write('{"id":13,"forget":true}\n')
        self.proc.stdin.flush()
        self.assertEqual(self.proc.stdout.readline().strip(), '{"ev":"ack","id":13}')
        self.assertEqual(self.read(c, BLOCK, 0, 4)["errorCode"], -70003)

    def test_a_message_it_cannot_read_ends_the_connection(self):
        c = self.connect()
        c.sendall(cp.pack_header(cp.REQUEST, 2002, 1, 3) + b"\x01\x02\x03")
        self.assertEqual(c.recv(100), b"")
        # The node still serves others.
        self.assertEqual(self.exchange(self.connect(), "COc2dnHeartBeatMessage", {}, 2), {})


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)

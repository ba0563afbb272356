#!/usr/bin/env python3
"""A stopped fake data node refuses connects and keeps its port, so that it can always listen on it
again: no other socket of the machine can take the port meanwhile (an outgoing connection of a
test running beside it could pick the freed port, and the node could then not listen again).

  test_fakedn_stop.py
"""
import errno
import json
import os
import socket
import subprocess
import sys
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakedn.py")


class StoppedNode(unittest.TestCase):
    def setUp(self):
        self.proc = subprocess.Popen([sys.executable, SCRIPT, "--nodes", "1"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        self.assertEqual(first[0], "PORTS")
        self.port = int(first[1])
        self.next_id = 0

    def tearDown(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def command(self, **cmd):
        self.next_id += 1
        cmd["id"] = self.next_id
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        for line in self.proc.stdout:
            if line.startswith("{"):
                ev = json.loads(line)
                if ev.get("ev") == "ack" and ev.get("id") == self.next_id:
                    return
        self.fail("the fake ended before its answer")

    def connects(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=5).close()
            return True
        except ConnectionRefusedError:
            return False

    def test_the_port_stays_the_nodes_while_it_is_stopped(self):
        for _ in range(2):
            self.assertTrue(self.connects())
            self.command(node=0, stop=True)
            self.assertFalse(self.connects())
            # Another socket binding the port, as an outgoing connection picking it would.
            other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            with self.assertRaises(OSError) as taken:
                other.bind(("127.0.0.1", self.port))
            other.close()
            self.assertEqual(errno.EADDRINUSE, taken.exception.errno)
            self.command(node=0, start=True)
        self.assertTrue(self.connects())


if __name__ == "__main__":
    unittest.main()

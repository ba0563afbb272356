#!/usr/bin/env python3
"""Fake data nodes of the cloud store for the client's tests (python3 standard library).

Runs N data nodes on 127.0.0.1 (ephemeral ports) and prints "PORTS <p0> <p1> ..." first. The nodes
store the pieces written to them per block (fileId, objectId, blockId) and answer reads, block-info
requests and heartbeats. Every event goes to standard output as one JSON line (sorted keys, no
blanks); data travels as its length and md5. Commands come on standard input, one JSON object a
line, each acknowledged with {"ev":"ack","id":<its id>}. "node" picks one node (default: all).

  {"id":1,"node":0,"stop":true}             close the listener and every connection (connects refused, the port kept)
  {"id":2,"node":0,"start":true}            listen again on the same port
  {"id":3,"node":0,"close":true}            drop the node's connections, keep listening
  {"id":4,"node":0,"delay":300}             answer each request only after that many ms
  {"id":5,"node":0,"answer":2002,"error":-70001,"times":1}   fail that command (times -1: always)
  {"id":6,"node":0,"answer":2003,"drop":true,"times":1}      leave that command unanswered
  {"id":6,"node":0,"answer":2003,"error":-70014,"data":true}  a read failure that still carries the data
  {"id":7,"node":0,"corrupt":true}          flip the bytes of every read answer
  {"id":8,"node":0,"oversize":64}           read answers carry that many bytes beyond the request
  {"id":9,"node":0,"short":100}             read answers carry that many bytes less
  {"id":10,"node":0,"heartbeat":"drop"}     leave heartbeats unanswered ("answer" again)
  {"id":11,"node":0,"fill":[f,o,b],"size":n,"seed":s}   store a block of pattern bytes
  {"id":12,"node":0,"dump":[f,o,b]}         emit {"ev":"block",...} with its length, md5, commit flag
  {"id":13,"reset":true}                    forget every rule
  {"id":14,"node":0,"hold":2003}            keep answers of that command back until "hold":0
  {"id":15,"node":0,"refuseEarly":-70001,"pause":50}  refuse each write with that code as soon as
                                            its header is in, then read on only after pause ms

Pattern byte k of a filled block: (k * 31 + seed) % 251.
"""
import hashlib
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloudproto"))
import cloudproto as cp  # noqa: E402

OUT_LOCK = threading.Lock()


def emit(obj):
    with OUT_LOCK:
        sys.stdout.write(json.dumps(obj, sort_keys=True, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def pattern(size, seed):
    return bytearray((k * 31 + seed) % 251 for k in range(size))


def block_key(v):
    b = v["block"]
    return (b["fileId"], b["objectId"], b["blockId"])


def printable(values):
    out = {}
    for k, v in values.items():
        if isinstance(v, (bytes, bytearray)):
            out[k] = {"len": len(v), "md5": hashlib.md5(bytes(v)).hexdigest()}
        else:
            out[k] = v
    return out


class Node:
    def __init__(self, index):
        self.index = index
        self.lock = threading.Lock()
        self.released = threading.Condition(self.lock)  # "hold" taken back
        self.blocks = {}     # key -> bytearray
        self.committed = {}  # key -> bool
        self.conns = []
        self.listen = None
        self.reserved = None  # the port held while stopped
        self.port = 0
        self.reset()
        self.start()

    def reset(self):
        self.rules = {}
        self.delay = 0
        self.corrupt = False
        self.oversize = 0
        self.short = 0
        self.heartbeat = "answer"
        self.hold = 0
        self.refuse_early = 0
        self.early_pause = 0

    def start(self):
        # A stopped node keeps its port bound (not listening), so that no other socket of the
        # machine takes it meanwhile and the node can always listen on it again.
        s, self.reserved = self.reserved, None
        if s is None:
            s = self.bound_socket()
            s.bind(("127.0.0.1", self.port))
        s.listen(16)
        self.port = s.getsockname()[1]
        self.listen = s
        threading.Thread(target=self.accept_loop, args=(s,), daemon=True).start()

    @staticmethod
    def bound_socket():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        return s

    def stop(self):
        s, self.listen = self.listen, None
        if s is not None:
            # Bound before the listener goes, so the port is never free; connects are refused.
            self.reserved = self.bound_socket()
            self.reserved.bind(("127.0.0.1", self.port))
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self.drop_connections()

    def drop_connections(self):
        with self.lock:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def accept_loop(self, s):
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            if self.listen is not s:
                conn.close()
                return
            with self.lock:
                self.conns.append(conn)
            emit({"ev": "accept", "node": self.index})
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        cutter = cp.StreamCutter()
        refused = set()  # seqs of writes already refused from their header
        try:
            while True:
                with self.lock:
                    early, pause = self.refuse_early, self.early_pause
                data = conn.recv(4096 if early else 1 << 20)
                if not data:
                    break
                for whole in cutter.feed(data):
                    name, header, values = cp.decode(whole)
                    emit({"ev": "msg", "node": self.index, "name": name, "seq": header["seq"],
                          "values": printable(values)})
                    if header["seq"] in refused:
                        refused.discard(header["seq"])
                        continue
                    reply = self.answer(name, header, values)
                    if reply is not None:
                        conn.sendall(reply)
                if early and len(cutter.buf) >= cp.HEADER_SIZE:
                    header = cp.unpack_header(cutter.buf[:cp.HEADER_SIZE])
                    if header["cmd"] == 2002 and header["seq"] not in refused:
                        refused.add(header["seq"])
                        shape = cp.MESSAGES["CResOc2dnWriteBlockMessage"]
                        v = {f: cp.default_value(k) for f, k in shape["fields"]}
                        v.update(failed=1, errorCode=early)
                        conn.sendall(cp.encode("CResOc2dnWriteBlockMessage", v, header["seq"]))
                        emit({"ev": "refusedEarly", "node": self.index, "seq": header["seq"]})
                        time.sleep(pause / 1000.0)
        except (OSError, cp.DecodeError) as e:
            emit({"ev": "error", "node": self.index, "text": str(e)})
        finally:
            with self.lock:
                if conn in self.conns:
                    self.conns.remove(conn)
            conn.close()
            emit({"ev": "closed", "node": self.index})

    def take_rule(self, cmd):
        rules = self.rules.get(cmd, [])
        while rules:
            rule = rules[0]
            if rule["times"] == 0:
                rules.pop(0)
                continue
            if rule["times"] > 0:
                rule["times"] -= 1
            return rule
        return None

    def answer(self, name, header, values):
        cmd, seq = header["cmd"], header["seq"]
        with self.lock:
            while self.hold == cmd:
                self.released.wait()
            delay = self.delay
            if cmd == 2005 and self.heartbeat == "drop":
                return None
            rule = self.take_rule(cmd)
        if delay:
            time.sleep(delay / 1000.0)
        if rule and rule.get("drop"):
            return None
        rname = name.replace("COc2dn", "CResOc2dn")
        shape = cp.MESSAGES.get(rname)
        if shape is None:
            return None
        v = {f: cp.default_value(k) for f, k in shape["fields"]}
        if rule and "error" in rule:
            if cmd == 2003 and rule.get("data"):
                self.read(values, v)
            v.update(failed=1, errorCode=rule["error"])
            return cp.encode(rname, v, seq)
        if cmd == 2002:
            self.write(values)
        elif cmd == 2003:
            self.read(values, v)
        elif cmd == 2004:
            with self.lock:
                data = self.blocks.get(block_key(values))
            if data is None:
                v.update(failed=1, errorCode=-70003)
            else:
                v["numBytes"] = len(data)
        return cp.encode(rname, v, seq)

    def write(self, values):
        key = block_key(values)
        with self.lock:
            block = self.blocks.setdefault(key, bytearray())
            data = values["data"]
            if values["isLastPacket"]:
                self.committed[key] = True
                return
            if data:
                off = values["offsetInBlock"]
                if len(block) < off:
                    block.extend(bytes(off - len(block)))
                block[off:off + len(data)] = data

    def read(self, values, v):
        key = block_key(values)
        with self.lock:
            block = self.blocks.get(key)
            if block is None:
                v.update(failed=1, errorCode=-70003)
                return
            start, length = values["startOffset"], values["readLength"]
            if start > len(block):
                v.update(failed=1, errorCode=-70006)
                return
            data = bytes(block[start:start + length])
            eof = 1 if start + length >= len(block) else 0
            if self.short:
                data = data[:max(0, len(data) - self.short)]
            if self.oversize:
                data += bytes(self.oversize)
            if self.corrupt:
                data = bytes(b ^ 0x5A for b in data)
        v["endOfFile"] = eof
        v["data"] = data

    def command(self, cmd):
        if cmd.get("stop"):
            self.stop()
        if cmd.get("start") and self.listen is None:
            self.start()
        if cmd.get("close"):
            self.drop_connections()
        with self.lock:
            if cmd.get("reset"):
                self.reset()
                self.released.notify_all()
            if "delay" in cmd:
                self.delay = int(cmd["delay"])
            if "refuseEarly" in cmd:
                self.refuse_early = int(cmd["refuseEarly"])
                self.early_pause = int(cmd.get("pause", 0))
            if "hold" in cmd:
                self.hold = int(cmd["hold"])
                self.released.notify_all()
            if "corrupt" in cmd:
                self.corrupt = bool(cmd["corrupt"])
            if "oversize" in cmd:
                self.oversize = int(cmd["oversize"])
            if "short" in cmd:
                self.short = int(cmd["short"])
            if "heartbeat" in cmd:
                self.heartbeat = cmd["heartbeat"]
            if "answer" in cmd:
                rule = {k: cmd[k] for k in ("error", "drop", "data") if k in cmd}
                rule["times"] = cmd.get("times", -1)
                self.rules.setdefault(int(cmd["answer"]), []).append(rule)
            if "fill" in cmd:
                key = tuple(cmd["fill"])
                self.blocks[key] = pattern(int(cmd["size"]), int(cmd.get("seed", 0)))
                self.committed[key] = True
            if "dump" in cmd:
                key = tuple(cmd["dump"])
                data = self.blocks.get(key)
                emit({"ev": "block", "node": self.index, "block": list(key),
                      "len": -1 if data is None else len(data),
                      "md5": "" if data is None else hashlib.md5(bytes(data)).hexdigest(),
                      "committed": bool(self.committed.get(key))})


def main():
    count = 1
    if len(sys.argv) > 2 and sys.argv[1] == "--nodes":
        count = int(sys.argv[2])
    nodes = [Node(i) for i in range(count)]
    emit_line = "PORTS " + " ".join(str(n.port) for n in nodes)
    with OUT_LOCK:
        sys.stdout.write(emit_line + "\n")
        sys.stdout.flush()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        targets = nodes if "node" not in cmd else [nodes[int(cmd["node"])]]
        for n in targets:
            n.command(cmd)
        emit({"ev": "ack", "id": cmd.get("id", 0)})
    for n in nodes:
        n.stop()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fake metadata server of the cloud store for the client's tests (python3 standard library).

Listens on 127.0.0.1 (ephemeral port) and prints "PORT <n>" first. Then every event goes to
standard output as one JSON line (sorted keys, no blanks): accepted and closed connections, each
message received with its decoded values, and the outcome of each login. Commands come on standard
input, one JSON object a line, and each is acknowledged with {"ev":"ack","id":<its id>}:

  {"id":1,"login":"ok"}                       answer logins (default)
  {"id":2,"login":"refuse","step":1,"code":-10016,"times":1}  refuse step 0 or 1 (times: -1 = always)
  {"id":3,"silent":true}                      answer nothing at all
  {"id":4,"heartbeat":"drop"}                 leave heartbeats unanswered ("answer" again)
  {"id":5,"close":true}                       close every open connection now
  {"id":6,"answer":1003,"error":-40021,"times":2}   that command fails with the code n times
  {"id":7,"answer":1011,"values":{"bucketId":0}}    override fields of the success answer
  {"id":8,"answer":1005,"drop":true,"times":1}      leave that command unanswered
  {"id":9,"reset":true}                       forget every answer rule
  {"id":10,"down":true}                       a stopped server: close every open connection and every
                                              new one at once ({"down":false}: back up, data kept)

The login challenge answer is checked with hashlib: md5(md5("uid:realm:token") + ":" + random).
"""
import argparse
import copy
import hashlib
import json
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloudproto"))
import cloudproto as cp  # noqa: E402

RESPONSE_NAMES = {m["cmd"]: m["name"] for m in cp.MESSAGES.values() if m["type"] == cp.RESPONSE}


def node(i):
    return {"addr": "127.0.0.%d" % (i + 1), "port": 9000 + i, "storageId": "ds-%d" % i}


def located_object(file_id, object_id=1, data=4, parity=2, offset=0):
    return {"fileId": file_id, "objectId": object_id, "blockNum": data + parity, "offsetOfFile": offset,
            "objectSize": 4 * 65536, "status": 0, "dataNum": data, "parityNum": parity, "ECType": 1,
            "pieceSize": 65536,
            "blocks": [{"blockId": i, "status": 0, "node": node(i)} for i in range(data + parity)]}


LAYOUTS = [{"first": 4, "second": 2, "third": 11}, {"first": 8, "second": 3, "third": 12},
           {"first": 1, "second": 2, "third": 13}]


def success_values(cmd, request):
    ok = {"failed": 0, "errorCode": 0}
    if cmd == 1009:
        return dict(ok, m_total_nodes=3, m_total_clients=2, m_cur_write_files=1, m_total_files=10,
                    m_total_space=1000, m_space_left=500,
                    m_mds_uuid="0123456789abcdef0123456789abcdef01234567", m_reserved_capacity=7)
    if cmd == 1011:
        return dict(ok, bucketId=4242)
    if cmd in (1012, 1013, 1004, 1006, 1014):
        return dict(ok)
    if cmd in (1001, 1016):
        v = dict(ok, familyIndex=0, clusterId=3, fileType=1 if cmd == 1001 else 2, fileId=7001, dataNum=4,
                 parityNum=2, ecType=1, pieceType=65536, objectSize=4 * 65536)
        if cmd == 1016:
            v["containerLength"] = 12345
        return v
    if cmd == 1003:
        return dict(ok, object=located_object(request.get("fileId", 0), 1, offset=request.get("offset", 0)))
    if cmd == 1005:
        return dict(ok, dataNum=4, parityNum=2, pieceSize=65536, objectSize=4 * 65536, fileType=1,
                    locations={"fileLength": 1000, "underConstruction": 0,
                               "objects": [located_object(request.get("fileId", 0), 1)]})
    if cmd == 1007:
        return dict(ok, attr={"fileLength": 5555, "modifyTime": 200, "createTime": 100, "isWriting": 1,
                              "dataNum": 4, "parityNum": 2})
    if cmd == 1017:
        return {"layouts": [{"first": 4, "second": 2, "third": 21}]}
    if cmd == 1010:
        return {}
    return None


def merge(base, override):
    for k, v in override.items():
        if isinstance(v, dict) and isinstance(base.get(k), dict):
            merge(base[k], v)
        else:
            base[k] = v
    return base


class FakeMds:
    def __init__(self, uid, token):
        self.uid = uid
        self.token = token
        self.realm = "orvex"
        self.random = "5f1c0a"
        self.lock = threading.Lock()
        self.out_lock = threading.Lock()
        # Every open connection is served alone: one that comes while the client is logged in (another
        # program's stale port that this server now holds) must not cut the client's session.
        self.conns = set()
        self.conn_count = 0
        self.login_mode = {"mode": "ok"}
        self.silent = False
        self.heartbeat = "answer"
        self.rules = {}
        self.down = False
        self.listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listen.bind(("127.0.0.1", 0))
        self.listen.listen(8)

    def emit(self, obj):
        with self.out_lock:
            sys.stdout.write(json.dumps(obj, sort_keys=True, separators=(",", ":")) + "\n")
            sys.stdout.flush()

    # ---- commands ----
    def command(self, cmd):
        with self.lock:
            if "login" in cmd:
                self.login_mode = {"mode": cmd["login"], "step": cmd.get("step", 0),
                                   "code": cmd.get("code", -10016), "times": cmd.get("times", -1)}
            if "silent" in cmd:
                self.silent = bool(cmd["silent"])
            if "heartbeat" in cmd:
                self.heartbeat = cmd["heartbeat"]
            if "answer" in cmd:
                rule = {k: cmd[k] for k in ("error", "values", "drop") if k in cmd}
                rule["times"] = cmd.get("times", -1)
                self.rules.setdefault(int(cmd["answer"]), []).append(rule)
            if cmd.get("reset"):
                self.rules = {}
                self.login_mode = {"mode": "ok"}
                self.silent = False
                self.heartbeat = "answer"
            if "down" in cmd:
                self.down = bool(cmd["down"])
            to_close = list(self.conns) if cmd.get("close") or cmd.get("down") else []
        for sock in to_close:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.emit({"ev": "ack", "id": cmd.get("id", 0)})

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

    # ---- answers ----
    def answer(self, name, header, values, conn):
        cmd = header["cmd"]
        seq = header["seq"]
        with self.lock:
            if self.silent:
                return None
            if cmd == 1008:
                return self.answer_login(seq, values)
            if cmd == 1010 and self.heartbeat == "drop":
                return None
            if header["type"] != cp.REQUEST:
                return None
            rule = self.take_rule(cmd)
        if rule and rule.get("drop"):
            return None
        rname = RESPONSE_NAMES.get(cmd)
        if rname is None:
            return None
        if rule and "error" in rule:
            desc = cp.MESSAGES[rname]
            v = {f: cp.default_value(k) for f, k in desc["fields"]}
            v.update(failed=1, errorCode=rule["error"])
            return cp.encode(rname, v, seq)
        v = success_values(cmd, values)
        if v is None:
            return None
        if rule and "values" in rule:
            merge(v, copy.deepcopy(rule["values"]))
        return cp.encode(rname, v, seq)

    def answer_login(self, seq, values):
        step = 0 if values["password"] == "" else 1
        mode = self.login_mode
        base = {"failed": 0, "errorCode": 0, "encryptType": "default", "realm": self.realm, "random": self.random,
                "layouts": []}
        if mode["mode"] == "silent":
            return None
        if mode["mode"] == "refuse" and mode["step"] == step and mode["times"] != 0:
            if mode["times"] > 0:
                mode["times"] -= 1
            self.emit({"ev": "login", "step": step, "ok": False, "refused": True})
            return cp.encode("CResOc2mdsRequestLoginMessage", dict(base, failed=1, errorCode=mode["code"]), seq)
        if step == 0:
            self.emit({"ev": "login", "step": 0, "ok": True, "user": values["username"]})
            return cp.encode("CResOc2mdsRequestLoginMessage", base, seq)
        a = hashlib.md5(("%d:%s:%s" % (self.uid, self.realm, self.token)).encode()).hexdigest()
        expected = hashlib.md5((a + ":" + self.random).encode()).hexdigest()
        good = values["password"] == expected and values["username"] == self.uid
        self.emit({"ev": "login", "step": 1, "ok": good, "clientname": values["clientname"]})
        if not good:
            return cp.encode("CResOc2mdsRequestLoginMessage", dict(base, failed=1, errorCode=-10016), seq)
        return cp.encode("CResOc2mdsRequestLoginMessage", dict(base, layouts=LAYOUTS), seq)

    # ---- network ----
    def serve(self, sock, conn):
        cutter = cp.StreamCutter()
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                for msg in cutter.feed(data):
                    try:
                        name, header, values = cp.decode(msg)
                    except cp.DecodeError as e:
                        self.emit({"ev": "bad", "error": str(e), "conn": conn})
                        continue
                    self.emit({"ev": "recv", "name": name, "seq": header["seq"], "conn": conn, "values": values})
                    reply = self.answer(name, header, values, conn)
                    if reply:
                        sock.sendall(reply)
        except OSError:
            pass
        finally:
            with self.lock:
                self.conns.discard(sock)
            try:
                sock.close()
            except OSError:
                pass
            self.emit({"ev": "closed", "conn": conn})

    def accept_loop(self):
        while True:
            sock, _ = self.listen.accept()
            # Answers go out at once: two answers in a row must not wait for the client's delayed ACK.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                # Decided with the set under one lock: a "down" never misses a connection taken meanwhile.
                down = self.down
                if not down:
                    self.conns.add(sock)
                    self.conn_count += 1
                    conn = self.conn_count
            if down:
                try:
                    sock.close()
                except OSError:
                    pass
                self.emit({"ev": "refused"})
                continue
            self.emit({"ev": "accept", "conn": conn})
            threading.Thread(target=self.serve, args=(sock, conn), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uid", type=int, default=7)
    parser.add_argument("--token", default="")
    args = parser.parse_args()
    mds = FakeMds(args.uid, args.token)
    print("PORT %d" % mds.listen.getsockname()[1], flush=True)
    threading.Thread(target=mds.accept_loop, daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if line:
            mds.command(json.loads(line))
    # Standard input closed: the test is over.


if __name__ == "__main__":
    main()

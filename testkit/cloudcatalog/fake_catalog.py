#!/usr/bin/env python3
"""A fake catalog server for the cloud client's tests (python3 standard library only).

Listens on 127.0.0.1 with an ephemeral port and prints "PORT <n>" on stdout. Keeps buckets and
file entries in memory and answers the catalog commands with their real success and error
results. Tests steer it through stdin, one command a line, each answered by one line:

  user NAME PASSWORD     add an account                         -> ok
  login STEP CODE        refuse login step 0 or 1 with CODE (0: accept again)  -> ok
  silent on|off          accept and read, answer nothing        -> ok
  heartbeat drop|answer  ignore or answer heartbeats            -> ok
  error CMD CODE [N [FILE]]  answer command CMD with CODE, the next N times if given (-1: always),
                         only for the file FILE if given (0: normal again)  -> ok
  noanswer CMD on|off    leave command CMD unanswered           -> ok
  hold CMD on [N]|off    keep the requests of CMD unanswered, after the next N if given; off
                         answers them in order as they would be answered now  -> ok
  down | up              down: drop clients and close every new connection at once -> ok
  kick                   drop the connected clients             -> ok
  count CMD              requests of command CMD received       -> <n>
  last CMD               the last request of CMD as JSON (seq and fields)      -> {...}
  conns                  connections that sent a whole request so far (a connection that
                         never does, another test's port probe, is none)  -> <n>
  mds PORT               metadata-server port the login hands out (default 9100) -> ok
  quit
"""

import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloudproto"))

import cloudproto as cp  # noqa: E402
import catalogproto  # noqa: E402,F401  (registers the catalog messages)

NAMES = {m["cmd"]: m["name"][6:-7] for m in catalogproto.CATALOG.values() if m["type"] == cp.REQUEST}
CMD = {v: k for k, v in NAMES.items()}


def md5hex(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


class Catalog:
    def __init__(self):
        self.lock = threading.Lock()
        self.users = {}
        self.login_refuse = {0: 0, 1: 0}
        self.silent = False
        self.drop_heartbeats = False
        self.errors = {}  # cmd -> [code, times left or -1, file or None]
        self.noanswer = set()
        self.hold = {}  # cmd -> requests still answered before the hold begins
        self.held = []  # (sock, conn_state, name, header, values) in arrival order
        self.send_lock = threading.Lock()  # one answer at a time on a socket, from any thread
        self.down = False
        self.counts = {}
        self.last = {}
        self.conns = 0
        self.clients = []
        self.buckets = {}
        self.files = {}  # (bucket, file) -> entry
        self.next_id = 1000
        self.mds_port = 9100

    # ---- requests ----

    def handle(self, conn_state, name, header, v, sock=None):
        cmd = header["cmd"]
        with self.lock:
            self.counts[cmd] = self.counts.get(cmd, 0) + 1
            self.last[cmd] = dict(v, seq=header["seq"])
            if self.silent or cmd in self.noanswer:
                return None
            if cmd in self.hold:
                if self.hold[cmd] > 0:
                    self.hold[cmd] -= 1
                else:
                    self.held.append((sock, conn_state, name, header, v))
                    return None
            return self.answer(conn_state, name, header, v)

    def answer(self, conn_state, name, header, v):
        """The answer to a request, under the lock."""
        op = name[6:-7]
        cmd = header["cmd"]
        if op == "HeartBeat":
            return None if self.drop_heartbeats else {}
        if op == "LoginCatalogService":
            return self.login(conn_state, v)
        rule = self.errors.get(cmd)
        if rule and (rule[2] is None or v.get("file") == rule[2]):
            if rule[1] > 0:
                rule[1] -= 1
                if rule[1] == 0:
                    del self.errors[cmd]
            return self.failure(rule[0])
        try:
            return getattr(self, "op_" + op)(v)
        except CatalogError as e:
            return self.failure(e.code)

    @staticmethod
    def failure(code):
        return {"failed": 0xFF, "errorCode": code}

    def login(self, conn_state, v):
        user = v["username"]
        if v["password"] == "":
            if self.login_refuse[0]:
                return self.failure(self.login_refuse[0])
            if user not in self.users:
                return self.failure(-60000)
            conn_state["nonce"] = os.urandom(8).hex()
            return {"failed": 0, "errorCode": 0, "encryptType": "md5", "realm": "kelm", "random": conn_state["nonce"],
                    "token": "", "addr": "", "port": 0, "userid": 0}
        if self.login_refuse[1]:
            return self.failure(self.login_refuse[1])
        password = self.users.get(user)
        nonce = conn_state.get("nonce")
        if password is None or nonce is None:
            return self.failure(-60000)
        want = md5hex(md5hex("%s:kelm:%s" % (user, md5hex(password))) + ":" + nonce)
        if v["password"] != want:
            return self.failure(-60001)
        return {"failed": 0, "errorCode": 0, "encryptType": "md5", "realm": "kelm", "random": "",
                "token": "token-of-" + user, "addr": "127.0.0.1", "port": self.mds_port, "userid": 42}

    def bucket(self, name):
        b = self.buckets.get(name)
        if b is None:
            raise CatalogError(-80004)
        return b

    def entry(self, bucket, name):
        self.bucket(bucket)
        e = self.files.get((bucket, name))
        if e is None:
            raise CatalogError(-80002)
        return e

    def op_CreateBucket(self, v):
        if v["bucket"] in self.buckets:
            raise CatalogError(-80005)
        self.buckets[v["bucket"]] = {"id": v["bucketId"], "capacity": 0, "used": 0, "owner": 42, "privilege": 0}
        return {"failed": 0, "errorCode": 0}

    def op_RemoveBucket(self, v):
        self.bucket(v["bucket"])
        if any(b == v["bucket"] for b, _ in self.files):
            raise CatalogError(-80006)
        del self.buckets[v["bucket"]]
        return {"failed": 0, "errorCode": 0}

    def op_FindBucket(self, v):
        return {"failed": 0, "errorCode": 0, "bucketId": self.bucket(v["bucket"])["id"]}

    def op_ListBucket(self, v):
        names = sorted(self.buckets)
        size = v["pageSize"]
        start = (max(v["pageIndex"], 1) - 1) * size
        return {"failed": 0, "errorCode": 0, "names": names[start:start + size]}

    def op_SetBucketCapacity(self, v):
        self.bucket(v["bucket"])["capacity"] = v["capacity"]
        return {"failed": 0, "errorCode": 0}

    def op_SetBucketPrivilege(self, v):
        self.bucket(v["bucket"])["privilege"] = v["privilege"]
        return {"failed": 0, "errorCode": 0}

    def op_GetBucketInfo(self, v):
        b = self.bucket(v["bucket"])
        return {"failed": 0, "errorCode": 0, "bucket": v["bucket"], "bucketId": b["id"], "capacity": b["capacity"],
                "usedCapacity": b["used"], "ownerId": b["owner"], "privilege": b["privilege"]}

    def op_CreateFile(self, v):
        self.bucket(v["bucket"])
        if (v["bucket"], v["file"]) in self.files:
            raise CatalogError(-80003)
        now = int(time.time())
        self.files[(v["bucket"], v["file"])] = {"bucketId": v["bucketId"], "fileId": v["fileId"], "offset": v["offset"],
                                                "length": 0, "type": v["fileType"], "closed": 0, "ctime": now,
                                                "mtime": now}
        return {"failed": 0, "errorCode": 0}

    def op_CloseFile(self, v):
        e = self.entry(v["bucket"], v["file"])
        e.update(length=v["length"], closed=1)
        return {"failed": 0, "errorCode": 0}

    def op_UpdateFile(self, v):
        e = self.entry(v["bucket"], v["file"])
        e.update(length=v["length"], closed=1, mtime=v["modifyTime"])
        return {"failed": 0, "errorCode": 0}

    def op_DeleteFile(self, v):
        self.entry(v["bucket"], v["file"])
        del self.files[(v["bucket"], v["file"])]
        return {"failed": 0, "errorCode": 0}

    def op_RenameFile(self, v):
        e = self.entry(v["bucket"], v["file"])
        if (v["bucket"], v["newFile"]) in self.files:
            raise CatalogError(-80003)
        del self.files[(v["bucket"], v["file"])]
        self.files[(v["bucket"], v["newFile"])] = e
        return {"failed": 0, "errorCode": 0}

    def op_OpenFile(self, v):
        e = self.entry(v["bucket"], v["file"])
        return {"failed": 0, "errorCode": 0, "bucketId": e["bucketId"], "fileId": e["fileId"], "length": e["length"],
                "offset": e["offset"], "type": e["type"], "isclosed": e["closed"]}

    def op_GetFileInfo(self, v):
        e = self.entry(v["bucket"], v["file"])
        return {"failed": 0, "errorCode": 0, "length": e["length"], "offset": e["offset"], "modifyTime": e["mtime"],
                "createTime": e["ctime"], "type": e["type"], "isclosed": e["closed"]}

    def listing(self, names, v):
        page = names[:v["pageSize"]] if v["pageSize"] else names
        if v["wantAttr"]:
            status = [{"fileName": n, "fileLength": self.files[tuple(n.split("/", 1))]["length"],
                       "createTime": self.files[tuple(n.split("/", 1))]["ctime"],
                       "modifyTime": self.files[tuple(n.split("/", 1))]["mtime"]} for n in page]
            return {"failed": 0, "errorCode": 0, "files": [], "status": status}
        return {"failed": 0, "errorCode": 0, "files": page, "status": []}

    def full_names(self, bucket):
        self.bucket(bucket)
        return sorted("%s/%s" % k for k in self.files if k[0] == bucket)

    def op_ListFileRange(self, v):
        names = [n for n in self.full_names(v["bucket"])
                 if n >= v["begin"] and (v["end"] == "" or n <= v["end"])]
        return self.listing(names, v)

    def op_ListFilePrefix(self, v):
        names = [n for n in self.full_names(v["bucket"]) if n.startswith(v["prefix"]) and n >= v["begin"]]
        return self.listing(names, v)


class CatalogError(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def send_answer(catalog, sock, name, header, answer):
    if answer is None:
        return
    rsp = "CRes" + name[1:]
    if answer.get("failed"):
        # A refusal carries the response head alone, as the catalog sends it.
        desc = cp.MESSAGES[rsp]
        head = struct.pack("<Bi", answer["failed"], answer["errorCode"])
        packet = cp.pack_header(desc["type"], desc["cmd"], header["seq"], len(head)) + head
    else:
        packet = cp.encode(rsp, answer, header["seq"])
    with catalog.send_lock:
        sock.sendall(packet)


def serve_client(catalog, sock):
    cutter = cp.StreamCutter()
    state = {}
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                break
            for raw in cutter.feed(data):
                name, header, values = cp.decode(raw)
                if not state.get("counted"):
                    state["counted"] = True
                    with catalog.lock:
                        catalog.conns += 1
                send_answer(catalog, sock, name, header, catalog.handle(state, name, header, values, sock))
    except (OSError, cp.DecodeError):
        pass
    finally:
        with catalog.lock:
            if sock in catalog.clients:
                catalog.clients.remove(sock)
        try:
            sock.close()
        except OSError:
            pass


def accept_loop(catalog, listener):
    while True:
        try:
            sock, _ = listener.accept()
        except OSError:
            return
        # Answers go out at once: two answers in a row must not wait for the client's delayed ACK.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with catalog.lock:
            if catalog.down:
                sock.close()
                continue
            catalog.clients.append(sock)
        threading.Thread(target=serve_client, args=(catalog, sock), daemon=True).start()


def drop_clients(catalog):
    with catalog.lock:
        clients = list(catalog.clients)
    for s in clients:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def command(catalog, words):
    op = words[0]
    with catalog.lock:
        if op == "user":
            catalog.users[words[1]] = words[2]
        elif op == "login":
            catalog.login_refuse[int(words[1])] = int(words[2])
        elif op == "silent":
            catalog.silent = words[1] == "on"
        elif op == "heartbeat":
            catalog.drop_heartbeats = words[1] == "drop"
        elif op == "error":
            cmd, code = int(words[1]), int(words[2])
            if code:
                catalog.errors[cmd] = [code, int(words[3]) if len(words) > 3 else -1,
                                       words[4] if len(words) > 4 else None]
            else:
                catalog.errors.pop(cmd, None)
        elif op == "noanswer":
            (catalog.noanswer.add if words[2] == "on" else catalog.noanswer.discard)(int(words[1]))
        elif op == "hold":
            cmd = int(words[1])
            if words[2] == "on":
                catalog.hold[cmd] = int(words[3]) if len(words) > 3 else 0
            else:
                catalog.hold.pop(cmd, None)
                released = [h for h in catalog.held if h[3]["cmd"] == cmd]
                catalog.held = [h for h in catalog.held if h[3]["cmd"] != cmd]
                answers = [(h, catalog.answer(h[1], h[2], h[3], h[4])) for h in released]
        elif op == "down":
            catalog.down = True
        elif op == "up":
            catalog.down = False
        elif op == "count":
            return str(catalog.counts.get(int(words[1]), 0))
        elif op == "last":
            return json.dumps(catalog.last.get(int(words[1])), sort_keys=True)
        elif op == "conns":
            return str(catalog.conns)
        elif op == "mds":
            catalog.mds_port = int(words[1])
        elif op != "kick":
            return "unknown"
    if op in ("down", "kick"):
        drop_clients(catalog)
    if op == "hold" and words[2] != "on":
        for (sock, _, name, header, _), answer in answers:
            try:
                send_answer(catalog, sock, name, header, answer)
            except OSError:
                pass
    return "ok"


def main():
    catalog = Catalog()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=accept_loop, args=(catalog, listener), daemon=True).start()
    print("PORT %d" % listener.getsockname()[1], flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        print(command(catalog, words), flush=True)
    listener.close()
    drop_clients(catalog)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Stateful fake metadata server for end-to-end tests of the object layer (python3 standard library).

Builds on ../fakemds (login, heartbeats, commands, answer rules) and keeps real collections: buckets,
created collections with their objects placed on the fake data nodes given with --dn-ports, closes
with their length, object locations for readers, and blocks reported bad (status 1 in their
location records). Objects hold --strips strips of dataNum pieces of
--piece bytes. The rules of fakemds (error, drop, values) still apply first.
"""
import argparse
import json
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakemds"))
import fakemds  # noqa: E402
from fakemds import cp  # noqa: E402

RULES = {11: (4, 2), 12: (8, 3), 13: (1, 2)}


class FakeCloud(fakemds.FakeMds):
    def __init__(self, uid, token, ports, piece, strips):
        super().__init__(uid, token)
        self.ports = ports
        self.piece = piece
        self.strips = strips
        self.files = {}
        self.next_file = 9001
        self.next_bucket = 500
        self.buckets = set()
        self.state_lock = threading.Lock()

    def object_record(self, f, object_id):
        data, parity = f["data"], f["parity"]
        n = len(self.ports)
        blocks = [{"blockId": i, "status": 0,
                   "node": {"addr": "127.0.0.1", "port": self.ports[(object_id + i) % n], "storageId": "dn-%d" % i}}
                  for i in range(data + parity)]
        return {"fileId": f["id"], "objectId": object_id, "blockNum": data + parity,
                "offsetOfFile": (object_id - 1) * f["objectSize"], "objectSize": 0, "status": 0,
                "dataNum": data, "parityNum": parity, "ECType": 1, "pieceSize": self.piece, "blocks": blocks}

    def stateful(self, cmd, v):
        ok = {"failed": 0, "errorCode": 0}
        with self.state_lock:
            if cmd == 1011:
                self.next_bucket += 1
                self.buckets.add(self.next_bucket)
                return dict(ok, bucketId=self.next_bucket)
            if cmd in (1012, 1013):
                if v["bucketId"] not in self.buckets:
                    return dict(failed=1, errorCode=-80001)
                if cmd == 1012:
                    self.buckets.discard(v["bucketId"])
                return dict(ok)
            if cmd in (1001, 1016):
                data, parity = RULES.get(v["rule"], (4, 2))
                self.next_file += 1
                f = {"id": self.next_file, "bucket": v["bucketId"], "data": data, "parity": parity,
                     "type": 1 if cmd == 1001 else 2,
                     "objectSize": data * self.piece * self.strips, "length": 0, "closed": False, "objects": {}}
                self.files[f["id"]] = f
                out = dict(ok, familyIndex=0, clusterId=1, fileType=f["type"], fileId=f["id"], dataNum=data,
                           parityNum=parity, ecType=1, pieceType=self.piece, objectSize=f["objectSize"])
                if cmd == 1016:
                    out["containerLength"] = 0
                return out
            if cmd == 1003:
                f = self.files.get(v["fileId"])
                if f is None:
                    return dict(failed=1, errorCode=-10002, object=None)
                object_id = v["offset"] // f["objectSize"] + 1
                rec = f["objects"].setdefault(object_id, self.object_record(f, object_id))
                self.emit({"ev": "alloc", "fileId": f["id"], "objectId": object_id})
                return dict(ok, object=json.loads(json.dumps(rec)))
            if cmd == 1004:
                f = self.files.get(v["fileId"])
                if f is None:
                    return dict(failed=1, errorCode=-10002)
                f["length"] = v["fileLength"]
                f["closed"] = True
                self.emit({"ev": "closed-file", "fileId": f["id"], "length": f["length"],
                           "lastObjectId": v["lastObjectId"]})
                return dict(ok)
            if cmd == 1006:
                return dict(ok) if self.files.pop(v["fileId"], None) else dict(failed=1, errorCode=-10002)
            if cmd == 1005:
                f = self.files.get(v["fileId"])
                if f is None:
                    return dict(failed=1, errorCode=-10002)
                S = f["objectSize"]
                start = max(0, v["offsetOfFile"])
                end = start + max(0, v["hopeLength"])
                objs = []
                for oid in sorted(f["objects"]):
                    rec = dict(f["objects"][oid])
                    off = rec["offsetOfFile"]
                    if off + S <= start or off >= end:
                        continue
                    if f["closed"]:
                        size = min(S, f["length"] - off)
                        if size <= 0:
                            continue
                        rec["objectSize"], rec["status"] = size, 1
                    else:
                        rec["objectSize"] = S
                    objs.append(rec)
                    if not v["isFirst"]:
                        break
                return dict(ok, dataNum=f["data"], parityNum=f["parity"], pieceSize=self.piece, objectSize=S,
                            fileType=f["type"], locations={"fileLength": f["length"],
                                                   "underConstruction": 0 if f["closed"] else 1, "objects": objs})
            if cmd == 1007:
                f = self.files.get(v["fileId"])
                if f is None:
                    return dict(failed=1, errorCode=-10002)
                return dict(ok, attr={"fileLength": f["length"], "modifyTime": 2, "createTime": 1,
                                      "isWriting": 0 if f["closed"] else 1, "dataNum": f["data"],
                                      "parityNum": f["parity"]})
        return None

    def mark_bad(self, values):
        # A reported block is served with status 1 from then on: readers leave it out.
        with self.state_lock:
            for bad in values["badBlocks"]:
                b = bad["block"]
                f = self.files.get(b["fileId"])
                rec = f["objects"].get(b["objectId"]) if f else None
                if rec and b["blockId"] < len(rec["blocks"]):
                    rec["blocks"][b["blockId"]]["status"] = 1

    def answer(self, name, header, values, conn):
        cmd = header["cmd"]
        if cmd == 6001:
            self.mark_bad(values)
        if header["type"] == cp.REQUEST and cmd in (1011, 1012, 1013, 1001, 1016, 1003, 1004, 1005, 1006, 1007):
            override = None
            with self.lock:
                rules = [r for r in self.rules.get(cmd, []) if r["times"] != 0]
                rule_pending = self.silent or bool(rules)
                if rules and set(rules[0]) <= {"values", "times"}:
                    # Overridden fields apply to the stateful answer.
                    override = self.take_rule(cmd)["values"]
                    rule_pending = self.silent
            if not rule_pending:
                v = self.stateful(cmd, values)
                if v is not None and override:
                    v = fakemds.merge(v, json.loads(json.dumps(override)))
                if v is not None:
                    rname = fakemds.RESPONSE_NAMES.get(cmd)
                    desc = cp.MESSAGES[rname]
                    full = {f: cp.default_value(k) for f, k in desc["fields"]}
                    full.update({k: x for k, x in v.items() if x is not None})
                    return cp.encode(rname, full, header["seq"])
        return super().answer(name, header, values, conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--uid", type=int, default=7)
    parser.add_argument("--token", default="")
    parser.add_argument("--dn-ports", default="")
    parser.add_argument("--piece", type=int, default=65536)
    parser.add_argument("--strips", type=int, default=4)
    args = parser.parse_args()
    ports = [int(p) for p in args.dn_ports.split(",") if p]
    mds = FakeCloud(args.uid, args.token, ports, args.piece, args.strips)
    print("PORT %d" % mds.listen.getsockname()[1], flush=True)
    threading.Thread(target=mds.accept_loop, daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if line:
            mds.command(json.loads(line))


if __name__ == "__main__":
    main()

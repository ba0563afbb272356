#!/usr/bin/env python3
"""Fake management platform and object store for tests (python3 standard library only).

Serves the platform's REST operations under /qel/rest/webService/, the version file and upgrade
packages under /qel/, and the object store's chunked upload under /orvexFS/file/. It checks each
request against the platform's contract, records everything it received, and can be told to fail,
delay, hold, answer another status or answer malformed bodies.

Start:  fake_platform.py [--account USER:PASSWORD] [--log FILE] [--store DIR] [--tls CERT:KEY]
It listens on 127.0.0.1 on an ephemeral port and prints "PORT <n>" as its first line. With --tls a
connection that opens with a TLS handshake speaks https, any other plain http (the control side).

Control (JSON bodies, never recorded):
  GET  /__fake/log       every request received, oldest first
  POST /__fake/reset     forget requests, scripts, sessions and data
  POST /__fake/set       data: {"token", "time", "users", "bound", "police", "long_ids", "files"};
                         {"down": true} drops every other request unanswered (and unrecorded)
                         until {"down": false}; {"drop": "fin" | "reset"} records every other
                         request, then drops it as "drop" below does, until {"drop": false};
                         {"expire": true} ends every session (their tokens are refused from then on)
  POST /__fake/script    {"route": R, "responses": [override, ...]} consumed one per request
  POST /__fake/release   let every held request answer
Routes: the operation name (Login, MediaFiles, UploadImage, ...), getid.do, upload.do,
getFilePathAndMerge.do, or "qel/" + the file path for plain files.
An override may hold: "status" (int), "delay" (seconds), "hold" (true: wait for release),
"json" (any JSON value sent as the body), "raw" (text sent in code page 936),
"raw_b64" (bytes sent as they are), "code" / "path" (object-store answer members),
"error_code" (the platform envelope's ErrorCode), "result" (the envelope's Result),
"close" (true: the connection ends after the answer, which does not announce it, as when a
platform drops a kept connection), "headers" ({name: value} added to the answer, a "Location" for
a redirect), "drop" ("fin" or "reset": the request is read and recorded, then the connection ends
without an answer, closed or reset), "flood" (a body made up here: {"size": bytes sent,
"framing": "length" | "close" (no length, the end of the connection ends it) | "chunked",
"chunk": bytes a chunk (default 1 MiB; the size for one chunk of it all), "announce": the
Content-Length sent instead of the size, "trickle": seconds between single bytes, "stall": seconds
the connection then stays open without more}). Missing members fall back to the normal answer.
A flood stops when the client goes away.
Each recorded request holds "peer_port", the client's port: requests on one connection share it.
"""

import argparse
import base64
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REST = "/qel/rest/webService/"
STORE = "/orvexFS/file/"
BOUNDARY = b"----------QZMSG33a816d302b6"
DELIM = b"--" + BOUNDARY
MULTIPART_TYPE = "multipart/form-data;boundary=----------QZMSG33a816d302b6"
JSON_TYPE = "application/json; charset=utf-8"
FORM_TYPE = "application/x-www-form-urlencoded; charset=utf-8"

MEDIA_KEYS = [
    "FileName", "FilePath", "MediaType", "FileProperty", "FileSize", "FileTime", "StartTime", "EndTime",
    "UserID", "PoliceID", "PoliceName", "Department", "DeviceCode", "CaseID", "CaseName", "CaseAddress",
    "CaseInfo", "InformationID", "InformationName", "OperReason", "TempField1", "TempField2", "TempField3",
    "TempField4", "TempField5", "GPSInfo", "ThumbnailFileName", "ThumbnailFileSize", "ThumbnailPath", "OldPath",
]
MEDIA_NUMBERS = {"FileSize", "TempField1", "ThumbnailFileSize"}
DELETE_KEYS = ["FileName", "FilePath", "MediaType", "PoliceID", "TempField1", "OldPath"]

# Operation: (method, member names of "Info" in order, which of them are numbers)
REPORTS = {
    "DiskInfo": ("POST", ["Total", "Free"], {"Total", "Free"}),
    "VersionInfo": ("POST", ["Version"], set()),
    "DevVersionInfo": ("POST", ["UserID", "DeviceID", "PoliceID", "PoliceName", "Department", "DeviceVersion"], set()),
    "DeviceConnectionInfo": ("POST", ["DeviceID", "DeviceLongID", "ConType", "UserID", "PoliceID", "PoliceName",
                                      "Department"], {"ConType"}),
    "Alarm": ("POST", ["AlarmType"], {"AlarmType"}),
}
BIND_KEYS = ["UserID", "DeviceID", "PoliceID", "PoliceName", "Department"]


class Refused(Exception):
    """The request breaks the platform's contract: answered 400 and recorded."""


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def check_members(obj, keys, numbers, where):
    if not isinstance(obj, dict):
        raise Refused(f"{where}: not an object")
    if list(obj.keys()) != keys:
        raise Refused(f"{where}: members {list(obj.keys())} instead of {keys}")
    for k in keys:
        if k == "Info":
            if not isinstance(obj[k], dict):
                raise Refused(f"{where}: Info is not an object")
        elif k in numbers:
            if not is_number(obj[k]):
                raise Refused(f"{where}: {k} is not a number")
        elif not isinstance(obj[k], str):
            raise Refused(f"{where}: {k} is not a string")


class Platform:
    def __init__(self, account, store_dir, log_path):
        self.lock = threading.Lock()
        self.flush_lock = threading.Lock()
        self.account = account
        self.store_dir = store_dir
        self.log_path = log_path
        self.release = threading.Event()
        self.reset()

    def reset(self):
        with self.lock:
            self.log = []
            self.scripts = {}
            self.tokens = set()
            self.next_token = 1
            self.fixed_token = None
            self.down = False
            self.drop = None
            self.time_text = None
            self.users = []
            self.bound = {}
            self.police = {}
            self.long_ids = {}
            self.files = {}
            self.media = {}
            self.uploads = {}
            self.next_upload = 1
            self.release.clear()
        self.flush_log()

    def flush_log(self):
        if not self.log_path:
            return
        with self.flush_lock:
            tmp = self.log_path + ".tmp"
            with self.lock:
                data = json.dumps(self.log, ensure_ascii=False)
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(data)
            os.replace(tmp, self.log_path)

    def take_override(self, route):
        with self.lock:
            queue = self.scripts.get(route)
            if queue:
                return queue.pop(0)
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakePlatform/1"
    # As a platform's server does: an answer leaves in one write, without waiting for the
    # acknowledgement of its head (which a client on a kept connection may delay by 40 ms).
    wbufsize = -1
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # quiet
        pass

    # -- plumbing ---------------------------------------------------------------------------
    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body=b"", ctype="application/json; charset=GBK", headers=None):
        try:
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.end_headers()
            if body:
                self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer_json(self, obj, status=200):
        self.answer(status, json.dumps(obj, ensure_ascii=False).encode("cp936"))

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def do_PUT(self):
        self.dispatch("PUT")

    def dispatch(self, method):
        p = self.server.platform
        body = self.read_body()
        raw_path = self.path
        path, _, query = raw_path.partition("?")
        if path.startswith("/__fake/"):
            return self.control(path[len("/__fake/"):], body)
        if p.down:
            # A platform that is down: the connection ends without an answer.
            self.close_connection = True
            return

        record = {
            "method": method,
            "target": raw_path,
            "path": path,
            "query_raw": query,
            "query": {k: v for k, v in urllib.parse.parse_qsl(query, keep_blank_values=True)},
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body_size": len(body),
            "peer_port": self.client_address[1],
        }
        if len(body) <= 64 * 1024:
            record["body_b64"] = base64.b64encode(body).decode()
            try:
                record["body_text"] = body.decode("utf-8")
                record["json"] = json.loads(record["body_text"]) if record["body_text"] else None
            except ValueError:
                pass
        with p.lock:
            record["seq"] = len(p.log)
            p.log.append(record)
        p.flush_log()

        if path.startswith(REST):
            route = path[len(REST):]
        elif path.startswith(STORE):
            route = path[len(STORE):]
        elif path.startswith("/qel/"):
            route = "qel/" + urllib.parse.unquote(path[len("/qel/"):])
        else:
            route = path
        override = p.take_override(route) or {}
        drop = override.get("drop") or p.drop
        if drop:
            # A platform that read the request and went away without an answer.
            return self.drop(drop)
        if override.get("close"):
            self.close_connection = True
        if override.get("delay"):
            time.sleep(float(override["delay"]))
        if override.get("hold"):
            p.release.wait(30)
        if "flood" in override:
            return self.flood(override.get("status", 200), override["flood"], override.get("headers"))
        if "status" in override and override["status"] != 200:
            return self.answer_override_body(override, override["status"], b"error")
        if "json" in override or "raw" in override or "raw_b64" in override:
            return self.answer_override_body(override, 200, b"")
        try:
            if path.startswith(REST):
                self.rest(method, route, record, body, override)
            elif path.startswith(STORE):
                self.store(method, route, record, body, override)
            elif path.startswith("/qel/"):
                self.plain_file(method, route[len("qel/"):], override)
            else:
                self.answer(404, b"no such path", "text/plain")
        except Refused as e:
            with p.lock:
                record["problem"] = str(e)
            p.flush_log()
            self.answer(400, str(e).encode(), "text/plain")

    def answer_override_body(self, override, status, default):
        headers = override.get("headers")
        if "json" in override:
            return self.answer(status, json.dumps(override["json"], ensure_ascii=False).encode("cp936"),
                               headers=headers)
        if "raw" in override:
            return self.answer(status, override["raw"].encode("cp936"), headers=headers)
        if "raw_b64" in override:
            return self.answer(status, base64.b64decode(override["raw_b64"]), headers=headers)
        return self.answer(status, default, "text/plain", headers)

    def drop(self, how):
        self.close_connection = True
        if how == "reset":
            # Linger 0: closing sends a reset instead of the end of the stream.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(self.connection.detach())

    def flood(self, status, spec, headers):
        size = int(spec.get("size", 0))
        framing = spec.get("framing", "length")
        chunk = int(spec.get("chunk", 1 << 20))
        trickle = float(spec.get("trickle", 0))
        block = (b"0123456789abcdef" * 65536)  # 1 MiB of filler
        self.close_connection = True
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=GBK")
            if framing == "length":
                self.send_header("Content-Length", str(spec.get("announce", size)))
            elif framing == "chunked":
                self.send_header("Transfer-Encoding", "chunked")
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.flush()
            # The body goes out unbuffered, so that a client gone away leaves nothing to flush.
            out = self.connection
            sent = 0
            while sent < size:
                piece = min(chunk if framing == "chunked" else size, size - sent)
                if framing == "chunked":
                    out.sendall(b"%x\r\n" % piece)
                left = piece
                while left > 0:
                    n = 1 if trickle else min(left, len(block))
                    out.sendall(block[:n])
                    if trickle:
                        time.sleep(trickle)
                    left -= n
                if framing == "chunked":
                    out.sendall(b"\r\n")
                sent += piece
            if framing == "chunked":
                out.sendall(b"0\r\n\r\n")
            if spec.get("stall"):
                time.sleep(float(spec["stall"]))
        except (BrokenPipeError, ConnectionResetError):
            pass

    def control(self, what, body):
        p = self.server.platform
        req = json.loads(body.decode("utf-8")) if body else {}
        if what == "log":
            with p.lock:
                data = json.dumps(p.log, ensure_ascii=False).encode("utf-8")
            return self.answer(200, data, "application/json; charset=utf-8")
        if what == "reset":
            p.reset()
        elif what == "script":
            with p.lock:
                p.scripts.setdefault(req["route"], []).extend(req["responses"])
        elif what == "release":
            p.release.set()
        elif what == "set":
            with p.lock:
                if "token" in req:
                    p.fixed_token = req["token"]
                if "down" in req:
                    p.down = bool(req["down"])
                if "drop" in req:
                    p.drop = req["drop"] or None
                if req.get("expire"):
                    p.tokens.clear()
                if "time" in req:
                    p.time_text = req["time"]
                if "users" in req:
                    p.users = req["users"]
                if "bound" in req:
                    p.bound = req["bound"]
                if "police" in req:
                    p.police = req["police"]
                if "long_ids" in req:
                    p.long_ids = req["long_ids"]
                if "files" in req:
                    for name, b64 in req["files"].items():
                        p.files[name] = base64.b64decode(b64)
        else:
            return self.answer(404, b"unknown control", "text/plain")
        self.answer(200, b"{}", "application/json; charset=utf-8")

    # -- platform ---------------------------------------------------------------------------
    def envelope(self, override, error_code="0", **outputs):
        info = {"ErrorCode": override.get("error_code", error_code)}
        info.update(outputs)
        self.answer_json({"Result": override.get("result", True), "ResultInfo": info})

    def need_json_type(self, record):
        if record["headers"].get("content-type") != JSON_TYPE:
            raise Refused(f"content type {record['headers'].get('content-type')!r}")

    def session_ok(self, record):
        token = record["query"].get("TokenID")
        if "TokenID" not in record["query"]:
            raise Refused("no TokenID")
        with self.server.platform.lock:
            return token in self.server.platform.tokens

    def rest(self, method, op, record, body, override):
        p = self.server.platform
        if op != "UploadImage":
            self.need_json_type(record)
        data = record.get("json")

        if op == "Login":
            if method != "POST" or record["query_raw"]:
                raise Refused("login is a POST without query")
            check_members(data, ["Info"], set(), "login")
            check_members(data["Info"], ["ClientID", "UserName", "Password"], set(), "login Info")
            user, password = p.account
            if data["Info"]["UserName"] != user or data["Info"]["Password"] != password:
                return self.envelope(override, "2001")
            with p.lock:
                token = p.fixed_token or "tk%04d" % p.next_token
                p.next_token += 1
                p.tokens.add(token)
            return self.envelope(override, TokenID=token)

        valid = self.session_ok(record)
        if op in ("KeepAlive", "LogOut"):
            if method != "POST" or body:
                raise Refused(f"{op} is a POST with an empty body")
            if not valid:
                return self.envelope(override, "1002")
            if op == "LogOut":
                with p.lock:
                    p.tokens.discard(record["query"]["TokenID"])
            return self.envelope(override)
        if not valid:
            return self.envelope(override, "1002")

        if op in ("MediaFiles", "UpdateMediaFiles"):
            if not isinstance(data, list) or len(data) != 1:
                raise Refused("media file body is not an array of one element")
            obj = data[0]
            if method == "DELETE" and op == "MediaFiles":
                check_members(obj, DELETE_KEYS, {"TempField1"}, "delete")
                with p.lock:
                    p.media.pop(obj["FilePath"], None)
                return self.envelope(override)
            if method != "POST":
                raise Refused(f"{op} with {method}")
            if not isinstance(obj, dict) or list(obj.keys()) != MEDIA_KEYS:
                raise Refused(f"media file members {list(obj.keys()) if isinstance(obj, dict) else obj}")
            prop = obj["FileProperty"]
            if not (isinstance(prop, list) and len(prop) == 2 and prop[0] == "Upload"
                    and prop[1] in ("Delete", "Undelete")):
                raise Refused(f"FileProperty {prop!r}")
            check_members(obj["GPSInfo"], ["Longitude", "Latitude"], set(), "GPSInfo")
            rest = {k: v for k, v in obj.items() if k not in ("FileProperty", "GPSInfo")}
            check_members(rest, [k for k in MEDIA_KEYS if k not in ("FileProperty", "GPSInfo")], MEDIA_NUMBERS,
                          "media file")
            with p.lock:
                p.media[obj["FilePath"]] = obj
            return self.envelope(override)

        if op == "UploadImage":
            if method != "POST":
                raise Refused("image upload is a POST")
            if record["headers"].get("content-type") != "application/octet-stream":
                raise Refused("image content type")
            if "ChnID" not in record["query"]:
                raise Refused("no ChnID")
            disp = record["headers"].get("content-disposition", "")
            if not disp.startswith('form-data;name="file";filename="') or not disp.endswith('"'):
                raise Refused(f"content disposition {disp!r}")
            record["image_b64"] = base64.b64encode(body).decode()
            p.flush_log()
            return self.envelope(override)

        if op in REPORTS:
            want_method, keys, numbers = REPORTS[op]
            if method != want_method:
                raise Refused(f"{op} with {method}")
            check_members(data, ["Info"], set(), op)
            check_members(data["Info"], keys, numbers, op + " Info")
            return self.envelope(override)

        if op == "Binding":
            if method == "POST":
                check_members(data, ["Info"], set(), "binding")
                check_members(data["Info"], BIND_KEYS, set(), "binding Info")
                with p.lock:
                    p.police[data["Info"]["DeviceID"]] = data["Info"]["PoliceID"]
                return self.envelope(override)
            if method == "GET":
                check_members(data, ["DeviceID"], set(), "police ID query")
                with p.lock:
                    police = p.police.get(data["DeviceID"])
                if police is None:
                    return self.envelope(override, "3001")
                return self.envelope(override, Info={"PoliceID": police})
            raise Refused(f"binding with {method}")

        if op == "Time":
            if method != "GET" or body:
                raise Refused("time is a GET with an empty body")
            with p.lock:
                now = p.time_text or time.strftime("%Y-%m-%d %H:%M:%S")
            return self.envelope(override, Time=now)

        if op == "UserInfo":
            if method != "GET" or body:
                raise Refused("user list is a GET with an empty body")
            with p.lock:
                users = p.users
            return self.envelope(override, Info=users)

        if op in ("BindedUserInfo", "GetDeviceLongID"):
            if method != "POST":
                raise Refused(f"{op} with {method}")
            check_members(data, ["Info"], set(), op)
            check_members(data["Info"], ["DeviceID"], set(), op + " Info")
            dev = data["Info"]["DeviceID"]
            with p.lock:
                if op == "BindedUserInfo":
                    user = p.bound.get(dev)
                    if user is None:
                        return self.envelope(override, "3001")
                    return self.envelope(override, Info=user)
                long_id = p.long_ids.get(dev)
            return self.envelope(override, Info={"DeviceLongID": long_id})

        self.answer(404, b"unknown operation", "text/plain")

    # -- object store -----------------------------------------------------------------------
    def form(self, record, body, keys):
        if record["headers"].get("content-type") != FORM_TYPE:
            raise Refused(f"form content type {record['headers'].get('content-type')!r}")
        pairs = urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True, strict_parsing=True)
        if [k for k, _ in pairs] != keys:
            raise Refused(f"form fields {[k for k, _ in pairs]} instead of {keys}")
        return dict(pairs)

    def store(self, method, op, record, body, override):
        p = self.server.platform
        if method != "POST":
            raise Refused(f"object store {op} with {method}")
        if op == "getid.do":
            fields = self.form(record, body, ["filename", "md5", "length"])
            if fields["md5"] != "test" or not fields["length"].isdigit():
                raise Refused(f"getid fields {fields}")
            with p.lock:
                upload_id = "up%d" % p.next_upload
                p.next_upload += 1
                p.uploads[upload_id] = {"name": fields["filename"], "length": int(fields["length"]), "chunks": {},
                                        "count": None}
            record["form"] = fields
            return self.answer_json({"id": override.get("id", upload_id)})

        if op == "upload.do":
            if record["headers"].get("content-type") != MULTIPART_TYPE:
                raise Refused(f"multipart content type {record['headers'].get('content-type')!r}")
            parts, data = parse_multipart(body)
            record["parts"] = parts
            up = p.uploads.get(parts["id"])
            if up is None:
                return self.answer_json({"code": override.get("code", "1003")})
            if parts["filename"] != up["name"] or parts["file_filename"] != up["name"].replace('"', "%22"):
                raise Refused(f"chunk of {parts['filename']!r} for an upload of {up['name']!r}")
            chunk, chunks = int(parts["chunk"]), int(parts["chunks"])
            with p.lock:
                up["chunks"][chunk] = data
                up["count"] = chunks
            p.flush_log()
            default = "2000" if chunk == chunks - 1 else "1000"
            return self.answer_json({"code": override.get("code", default)})

        if op == "getFilePathAndMerge.do":
            fields = self.form(record, body, ["id"])
            with p.lock:
                up = p.uploads.get(fields["id"])
            if up is None:
                return self.answer_json({"code": override.get("code", "1003")})
            count = up["count"] or 0
            if sorted(up["chunks"]) != list(range(count)):
                return self.answer_json({"code": override.get("code", "1104")})
            content = b"".join(up["chunks"][i] for i in range(count))
            if len(content) != up["length"]:
                return self.answer_json({"code": override.get("code", "1106")})
            folder = os.path.join(p.store_dir, fields["id"])
            os.makedirs(folder, exist_ok=True)
            stored = os.path.join(folder, "content.bin")
            with open(stored, "wb") as f:
                f.write(content)
            record["stored_file"] = stored
            p.flush_log()
            path = "/orvexFS/store/%s/%s" % (fields["id"], up["name"])
            return self.answer_json({"code": override.get("code", "1107"), "path": override.get("path", path)})

        self.answer(404, b"unknown store operation", "text/plain")

    # -- plain files ------------------------------------------------------------------------
    def plain_file(self, method, name, override):
        p = self.server.platform
        if method != "GET":
            raise Refused(f"file with {method}")
        with p.lock:
            content = p.files.get(name)
        if content is None:
            return self.answer(404, b"not found", "text/plain")
        self.answer(200, content, "application/octet-stream")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None  # the ssl context of --tls

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.tls and sock.recv(1, socket.MSG_PEEK) == b"\x16":
            sock = self.tls.wrap_socket(sock, server_side=True)
        return sock, addr


def parse_multipart(body):
    """Checks one chunk request against the store's exact layout; returns (fields, chunk bytes)."""
    crlf = b"\r\n"
    pos = 0
    fields = {}
    for name in ("filename", "chunk", "chunks", "id"):
        head = DELIM + crlf + b'Content-Disposition:form-data;name="' + name.encode() + b'"' + crlf + crlf
        if body[pos:pos + len(head)] != head:
            raise Refused(f"part {name}: {body[pos:pos + len(head)]!r}")
        pos += len(head)
        end = body.index(crlf, pos)
        fields[name] = body[pos:end].decode("cp936")
        pos = end + 2
    file_head = DELIM + crlf + b'Content-Disposition:form-data;name="file";filename="'
    if body[pos:pos + len(file_head)] != file_head:
        raise Refused(f"file part: {body[pos:pos + len(file_head)]!r}")
    pos += len(file_head)
    end = body.index(b'"' + crlf, pos)
    fields["file_filename"] = body[pos:end].decode("cp936")
    pos = end + 3
    rest = b"Content-Type:application/octet-stream" + crlf + crlf
    if body[pos:pos + len(rest)] != rest:
        raise Refused(f"file part headers: {body[pos:pos + len(rest)]!r}")
    pos += len(rest)
    tail = crlf + DELIM + b"--"
    if not body.endswith(tail):
        raise Refused(f"tail: {body[-len(tail):]!r}")
    for k in ("chunk", "chunks"):
        if not fields[k].isdigit():
            raise Refused(f"{k} {fields[k]!r}")
    return fields, body[pos:len(body) - len(tail)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--account", default="system:123456", help="USER:PASSWORD of the station account")
    ap.add_argument("--log", help="file that holds the JSON log, rewritten after each request")
    ap.add_argument("--store", help="folder for merged uploads (default: a new temporary folder)")
    ap.add_argument("--tls", help="CERT:KEY files (PEM): speak https")
    args = ap.parse_args()
    user, _, password = args.account.partition(":")
    store = args.store
    if not store:
        import tempfile
        store = tempfile.mkdtemp(prefix="fake-platform-")
    os.makedirs(store, exist_ok=True)

    server = Server(("127.0.0.1", 0), Handler)
    if args.tls:
        import ssl
        cert, _, key = args.tls.partition(":")
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(cert, key)
    server.platform = Platform((user, password), store, args.log)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

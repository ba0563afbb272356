#!/usr/bin/env python3
"""A scripted RTSP server for the client tests.

Usage: rtsp_peer.py SCENARIO_JSON

Prints "PORT <n>" once listening on 127.0.0.1, then one line "REQ <json>" per request received
(method, url, cseq, headers, auth verdict, connection number) and "CLOSED <n>" when a connection ends.

The scenario (JSON object):
  rules:  list of {method, status, headers{}, body, times, close, send, push, noreply}; the first rule
          of a request's method with times left answers it (times absent: always). "send" is a
          request text written to the client after the reply ({url} replaced), "close" closes the
          connection after the reply, "noreply" answers nothing, "spawn" runs a shell command
          after the reply (a media sender), "sendWhen" names a file whose making lets "send" go
          (the test decides the moment). "serverPorts" [rtp, rtcp] are the ports a SETUP reply
          names (the test's own sender); without it they follow from the client's ports. Without a rule the defaults answer.
  auth:   {scheme: "basic"|"digest", user, password, realm, nonce, qop, opaque, algorithm, except[]}:
          requests without a valid Authorization get 401 (methods in except pass).
  sdp:    the DESCRIBE body; "{port}" is replaced.
  timeout: announced in SETUP replies (absent: no timeout parameter).
"""
import base64
import hashlib
import json
import os
import re
import socket
import sys
import subprocess
import threading
import time

scenario = json.loads(sys.argv[1])
lock = threading.Lock()
children = []
rules = scenario.get("rules", [])
for r in rules:
    r.setdefault("times", -1)

DEFAULT_SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
               "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
               "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n")


def out(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def params(value):
    """Digest parameters, quoted or not."""
    return {k: (v1 if v1 else v2) for k, v1, v2 in re.findall(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value)}


def check_auth(method, headers):
    a = scenario.get("auth")
    if not a or method in a.get("except", []):
        return True, None
    value = headers.get("Authorization")
    if not value:
        return False, "missing"
    if a["scheme"] == "basic":
        want = "Basic " + base64.b64encode((a["user"] + ":" + a["password"]).encode()).decode()
        return value == want, value
    if not value.startswith("Digest "):
        return False, value
    p = params(value[7:])
    ha1 = md5("%s:%s:%s" % (a["user"], a["realm"], a["password"]))
    if a.get("algorithm") == "MD5-sess":
        ha1 = md5("%s:%s:%s" % (ha1, a["nonce"], p.get("cnonce", "")))
    ha2 = md5("%s:%s" % (method, p.get("uri", "")))
    if a.get("qop"):
        want = md5("%s:%s:%s:%s:%s:%s" % (ha1, a["nonce"], p.get("nc", ""), p.get("cnonce", ""), a["qop"], ha2))
    else:
        want = md5("%s:%s:%s" % (ha1, a["nonce"], ha2))
    ok = (p.get("username") == a["user"] and p.get("realm") == a["realm"] and p.get("nonce") == a["nonce"]
          and p.get("response") == want)
    return ok, value


def challenge():
    a = scenario["auth"]
    if a["scheme"] == "basic":
        return 'Basic realm="%s"' % a["realm"]
    v = 'Digest realm="%s", nonce="%s"' % (a["realm"], a["nonce"])
    if a.get("qop"):
        v += ', qop="%s"' % a["qop"]
    if a.get("opaque"):
        v += ', opaque="%s"' % a["opaque"]
    if a.get("algorithm"):
        v += ", algorithm=%s" % a["algorithm"]
    return v


def reply(status, cseq, headers=None, body=""):
    reasons = {200: "OK", 301: "Moved Permanently", 302: "Moved Temporarily", 305: "Use Proxy", 401: "Unauthorized",
               404: "Not Found", 454: "Session Not Found", 461: "Unsupported transport",
               503: "Service Unavailable"}
    text = "RTSP/1.0 %d %s\r\nCSeq: %s\r\n" % (status, reasons.get(status, "Status"), cseq)
    for k, v in (headers or {}).items():
        text += "%s: %s\r\n" % (k, v)
    if body:
        text += "Content-Length: %d\r\n" % len(body.encode())
    return text + "\r\n" + body


def default_reply(method, cseq, url, headers, port):
    if method == "OPTIONS":
        return reply(200, cseq, {"Public": "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER"})
    if method == "DESCRIBE":
        sdp = scenario.get("sdp", DEFAULT_SDP).replace("{port}", str(port))
        return reply(200, cseq, {"Content-Type": "application/sdp", "Content-Base": url + "/"}, sdp)
    if method == "SETUP":
        transport = headers.get("Transport", "")
        m = re.search(r"client_port=(\d+)-(\d+)", transport)
        if m and "serverPorts" in scenario:
            transport += ";server_port=%d-%d" % tuple(scenario["serverPorts"])
        elif m:
            transport += ";server_port=%d-%d" % (40000 + int(m.group(1)) % 1000 * 2, 40001 + int(m.group(1)) % 1000 * 2)
        session = "7E5E55"
        if "timeout" in scenario:
            session += ";timeout=%d" % scenario["timeout"]
        return reply(200, cseq, {"Transport": transport, "Session": session})
    if method == "PLAY":
        return reply(200, cseq, {"Session": "7E5E55", "Range": "npt=0.000-"})
    return reply(200, cseq, {"Session": "7E5E55"})


def serve(conn, number, port):
    data = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        while b"\r\n\r\n" in data:
            head, rest = data.split(b"\r\n\r\n", 1)
            lines = head.decode(errors="replace").split("\r\n")
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip()] = v.strip()
            length = int(headers.get("Content-Length", "0"))
            if len(rest) < length:
                break
            body, data = rest[:length], rest[length:]
            first = lines[0].split(" ")
            if first[0].startswith("RTSP/"):
                out("RSP " + json.dumps({"status": first[1], "cseq": headers.get("CSeq"), "conn": number}))
                continue
            method, url = first[0], first[1] if len(first) > 1 else ""
            cseq = headers.get("CSeq", "0")
            ok, given = check_auth(method, headers)
            out("REQ " + json.dumps({"method": method, "url": url, "cseq": cseq, "headers": headers, "auth": ok,
                                     "conn": number, "body": body.decode(errors="replace")}))
            rule = None
            with lock:
                for r in rules:
                    if r["method"] == method and r["times"] != 0 and r.get("conn", number) == number:
                        rule = r
                        if r["times"] > 0:
                            r["times"] -= 1
                        break
            if rule and rule.get("noreply"):
                continue
            if not ok:
                text = reply(401, cseq, {"WWW-Authenticate": challenge()})
            elif rule and "status" in rule:
                hs = {k: v.replace("{port}", str(port)) for k, v in rule.get("headers", {}).items()}
                text = reply(rule["status"], cseq, hs, rule.get("body", "").replace("{port}", str(port)))
            else:
                text = default_reply(method, cseq, url, headers, port)
            conn.sendall(text.encode())
            if rule and rule.get("spawn"):
                children.append(subprocess.Popen(rule["spawn"].replace("{port}", str(port)), shell=True))
            if rule and rule.get("send"):
                while rule.get("sendWhen") and not os.path.exists(rule["sendWhen"]):
                    time.sleep(0.01)
                conn.sendall(rule["send"].replace("{url}", url).encode())
                out("SENT %d" % number)
            if rule and rule.get("close"):
                conn.close()
                out("CLOSED %d" % number)
                return
    conn.close()
    out("CLOSED %d" % number)


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    port = server.getsockname()[1]
    out("PORT %d" % port)
    number = 0
    while True:
        conn, _ = server.accept()
        number += 1
        threading.Thread(target=serve, args=(conn, number, port), daemon=True).start()


main()

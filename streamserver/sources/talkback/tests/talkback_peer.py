#!/usr/bin/env python3
"""A talk server written from the wire format alone, for the client's tests.

Listens on 127.0.0.1 (port printed on the first line), takes one connection, checks the request
byte for byte, answers with the reply and then sends the audio packets named on the command line
(hex payloads, channel 3) cut into pieces of 1, 2 and 3 bytes. Then it reads the client's talk
packets until the client closes and prints one line per packet: "<channel> <hex payload>".
"""
import socket
import sys

REQUEST = (b"POST /videotalk HTTP/1.1\r\nHOST: Talk Server/1.0\r\nUser-Agent:Talk Client\r\n"
           b"Connection: keep-alive\r\nCache-Control: no-cache\r\nContent-Type: Auido/QZAV\r\n\r\n")
REPLY = (b"HTTP/1.1 200 OK\r\nHOST: Talk Server/1.0\r\nConnection: keep-alive\r\n"
         b"Cache-Control: no-cache\r\nContent-Type:Audio/QZAV\r\n\r\n")


def main():
    payloads = [bytes.fromhex(h) for h in sys.argv[1:]]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(20)
    print(srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    conn.settimeout(20)
    got = b""
    while len(got) < len(REQUEST):
        chunk = conn.recv(len(REQUEST) - len(got))
        if not chunk:
            break
        got += chunk
    if got != REQUEST:
        print("BADREQUEST", got.hex(), flush=True)
        return 1
    stream = REPLY
    for p in payloads:
        stream += b"$" + bytes([3]) + len(p).to_bytes(4, "big") + p
    sizes = [1, 2, 3]
    i = 0
    pos = 0
    while pos < len(stream):
        n = sizes[i % 3]
        conn.sendall(stream[pos:pos + n])
        pos += n
        i += 1
    buf = b""
    while True:
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 6 and buf[0:1] == b"$":
            n = int.from_bytes(buf[2:6], "big")
            if len(buf) < 6 + n:
                break
            print(buf[1], buf[6:6 + n].hex(), flush=True)
            buf = buf[6 + n:]
        if buf and buf[0:1] != b"$":
            print("BADPACKET", buf.hex(), flush=True)
            return 1
    print("END", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

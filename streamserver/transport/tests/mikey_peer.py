#!/usr/bin/env python3
"""An independent MIKEY peer (RFC 3830 pre-shared-key method), written from the RFC with the
standard library and the openssl command for AES-CTR. The tests check our messages and keys
against it.

  prf KEYHEX LABELHEX OUTLEN      the MIKEY PRF
  open PSK BASE64 SSRC...         verify an initiator message, recover its TGK, print its fields
  offer PSK SSRC...               build an initiator message, print it with its TEKs
Fields are printed one a line as "name value..." ("tek SSRC HEX", "map POLICY SSRC ROC", ...).
"""
import base64
import hashlib
import hmac
import os
import struct
import subprocess
import sys
import time

TEK, ENCR, SALT, AUTH = 0x2AD01C64, 0x150533E1, 0x29B88916, 0x2D22AC75


def prf(key, label, outlen):
    m = (outlen + 19) // 20
    out = bytearray(outlen)
    for i in range(0, len(key), 32):
        s = key[i:i + 32]
        a, p = label, b""
        for _ in range(m):
            a = hmac.new(s, a, hashlib.sha1).digest()
            p += hmac.new(s, a + label, hashlib.sha1).digest()
        for j in range(outlen):
            out[j] ^= p[j]
    return bytes(out)


def derive(key, const, cs_id, csb_id, rand, outlen):
    return prf(key, struct.pack(">IBI", const, cs_id, csb_id) + rand, outlen)


def aes_ctr(key, iv, data):
    return subprocess.run(["openssl", "enc", "-aes-128-ctr", "-K", key.hex(), "-iv", iv.hex()],
                          input=data, stdout=subprocess.PIPE, check=True).stdout


def kemac_iv(salt, csb_id, t):
    mix = b"\0\0" + struct.pack(">IQ", csb_id, t)
    return bytes(a ^ b for a, b in zip(salt, mix)) + b"\0\0"


def payloads(msg):
    """Walks the chain; yields (type, offset, body bytes)."""
    version, data_type, nxt, vprf, csb_id, count, map_type = struct.unpack_from(">BBBBIBB", msg, 0)
    end = 10 + 9 * count
    yield -1, 0, msg[:end]
    pos = end
    while nxt != 0:
        kind, start = nxt, pos
        nxt = msg[pos]
        if kind == 5:  # T
            pos += 10 if msg[pos + 1] in (0, 1) else 6
        elif kind == 10:  # SP
            pos += 5 + struct.unpack_from(">H", msg, pos + 3)[0]
        elif kind == 11:  # RAND
            pos += 2 + msg[pos + 1]
        elif kind == 1:  # KEMAC
            n = struct.unpack_from(">H", msg, pos + 2)[0]
            pos += 5 + n + (20 if msg[pos + 4 + n] == 1 else 0)
        elif kind == 9:  # V
            pos += 22 if msg[pos + 1] == 1 else 2
        else:
            raise ValueError("payload type %d" % kind)
        yield kind, start, msg[start:pos]
    if pos > len(msg):
        raise ValueError("truncated")


def tek_for(tgk, cs_map, csb_id, rand, ssrc):
    cs_id = next((i + 1 for i, e in enumerate(cs_map) if e["ssrc"] == ssrc), 0)
    return derive(tgk, TEK, cs_id, csb_id, rand, 16).hex()


def open_message(psk, text, ssrcs):
    msg = base64.b64decode(text)
    found = {}
    for kind, start, body in payloads(msg):
        found.setdefault(kind, []).append((start, body))
    hdr = found[-1][0][1]
    _, data_type, _, vprf, csb_id, count, map_type = struct.unpack_from(">BBBBIBB", hdr, 0)
    cs_map = [dict(zip(("policy", "ssrc", "roc"), struct.unpack_from(">BII", hdr, 10 + 9 * i)))
              for i in range(count)]
    t = struct.unpack_from(">Q", found[5][0][1], 2)[0]
    rand = found[11][0][1][2:]
    kemac_at, kemac = found[1][0]
    n = struct.unpack_from(">H", kemac, 2)[0]
    auth = derive(psk, AUTH, 0xFF, csb_id, rand, 20)
    mac_ok = hmac.compare_digest(hmac.new(auth, msg[:kemac_at + 5 + n], hashlib.sha1).digest(),
                                 kemac[5 + n:5 + n + 20])
    key = derive(psk, ENCR, 0xFF, csb_id, rand, 16)
    salt = derive(psk, SALT, 0xFF, csb_id, rand, 14)
    key_data = aes_ctr(key, kemac_iv(salt, csb_id, t), kemac[4:4 + n])
    k = struct.unpack_from(">H", key_data, 2)[0]
    tgk = key_data[4:4 + k]
    policies = [(sp[1][1], sp[1][2], sp[1][5:].hex()) for sp in found.get(10, [])]
    return {
        "mac_ok": mac_ok, "data_type": data_type, "v": vprf >> 7, "prf": vprf & 0x7F, "csb_id": csb_id,
        "map_type": map_type, "map": cs_map, "t": t, "rand": rand.hex(), "key_type": key_data[1] >> 4,
        "tgk": tgk.hex(), "policies": policies, "length": len(msg),
        "teks": {str(s): tek_for(tgk, cs_map, csb_id, rand, s) for s in ssrcs},
    }


def offer(psk, ssrcs):
    csb_id = struct.unpack(">I", os.urandom(4))[0]
    rand, tgk = os.urandom(16), os.urandom(192)
    now = time.time()
    t = ((int(now) + 2208988800) << 32) | int((now % 1) * (1 << 32))
    cs_map = []
    for ssrc in ssrcs:
        cs_map += [{"policy": 0, "ssrc": ssrc, "roc": 0}, {"policy": 0, "ssrc": 0, "roc": 0}]
    policy = bytes(sum(([i, 1, v] for i, v in enumerate([1, 16, 1, 20, 14, 0, 0, 1, 1, 0, 1, 10, 0])), []))
    hdr = struct.pack(">BBBBIBB", 1, 0, 5, 0x80, csb_id, len(cs_map), 0)
    hdr += b"".join(struct.pack(">BII", e["policy"], e["ssrc"], e["roc"]) for e in cs_map)
    msg = hdr + struct.pack(">BBQ", 10, 0, t)
    msg += struct.pack(">BBBH", 11, 0, 0, len(policy)) + policy
    msg += struct.pack(">BB", 1, len(rand)) + rand
    key = derive(psk, ENCR, 0xFF, csb_id, rand, 16)
    salt = derive(psk, SALT, 0xFF, csb_id, rand, 14)
    enc = aes_ctr(key, kemac_iv(salt, csb_id, t), struct.pack(">BBH", 0, 0, len(tgk)) + tgk)
    msg += struct.pack(">BBH", 0, 1, len(enc)) + enc + b"\x01"
    msg += hmac.new(derive(psk, AUTH, 0xFF, csb_id, rand, 20), msg, hashlib.sha1).digest()
    return {"message": base64.b64encode(msg).decode(), "tgk": tgk.hex(),
            "teks": {str(s): tek_for(tgk, cs_map, csb_id, rand, s) for s in ssrcs}}


def emit(fields):
    for name, value in fields.items():
        if name == "teks":
            for ssrc, tek in value.items():
                print("tek", ssrc, tek)
        elif name == "map":
            for e in value:
                print("map", e["policy"], e["ssrc"], e["roc"])
        elif name == "policies":
            for no, prot, params in value:
                print("policy", no, prot, params)
        else:
            print(name, int(value) if isinstance(value, bool) else value)


def main(argv):
    if argv[1] == "prf":
        print("prf", prf(bytes.fromhex(argv[2]), bytes.fromhex(argv[3]), int(argv[4])).hex())
    elif argv[1] == "open":
        emit(open_message(argv[2].encode(), argv[3], [int(s) for s in argv[4:]]))
    elif argv[1] == "offer":
        emit(offer(argv[2].encode(), [int(s) for s in argv[3:]]))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

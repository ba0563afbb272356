#!/usr/bin/env python3
"""Independent encoder of the simulator's device protocol (python3 standard library only).

Written from the protocol's tables: a 32-byte little-endian header (command byte first, body
length in bytes 4 to 7), binary bodies, the text sub-protocol of command 0xF4 and the JSON-RPC
bodies of command 0xF6. It builds whole packets from field values, for both directions, so
tests can hold our encoders against it and feed our decoders with packets we did not write.

Command line:
  devproto.py samples     print "name hex" for every sample packet
"""

import ipaddress
import struct
import sys

HEADER = 32

ACK_SUB = "Orvex.Device.Network.ControlConnection.AckSubChannel"
PASSIVE = "Orvex.Device.Network.ControlConnection.Passive"
MONITOR = "Orvex.Device.Network.Monitor.General"
PB_DOWNLOAD = "Orvex.Device.Network.PlayBack.download"
PB_GENERAL = "Orvex.Device.Network.PlayBack.General"
PB_STOP = "Orvex.Device.Network.PlayBack.Stop"
PB_OFFSET = "Orvex.Device.Network.PlayBack.Offset"
PB_PAUSE = "Orvex.Device.Network.PlayBack.Pause"


# ---------------------------------------------------------------- header and text

def header(command, body_length=0, **bytes_at):
    """A 32-byte header; keyword b<N>=value sets byte N, u32_<N>/u16_<N> little-endian fields."""
    h = bytearray(HEADER)
    h[0] = command
    struct.pack_into("<I", h, 4, body_length)
    for key, value in bytes_at.items():
        if key.startswith("u32_"):
            struct.pack_into("<I", h, int(key[4:]), value & 0xFFFFFFFF)
        elif key.startswith("u16_"):
            struct.pack_into("<H", h, int(key[4:]), value & 0xFFFF)
        else:
            h[int(key[1:])] = value & 0xFF
    return h


def packet(command, body=b"", **bytes_at):
    return bytes(header(command, len(body), **bytes_at)) + bytes(body)


def text_packet(lines, command=0xF4, **bytes_at):
    """Key:Value lines, each ended by CR LF, closed by an empty line; no terminator."""
    body = "".join("%s:%s\r\n" % (k, v) for k, v in lines) + "\r\n"
    return packet(command, body.encode("ascii"), **bytes_at)


def fault_text(status):
    return {0: "OK", 1: "OK_Restart"}.get(status, "Error")


def packed_time(year, month, day, hour, minute, second):
    return (((year - 2000) & 0x3F) << 26) | ((month & 0x0F) << 22) | ((day & 0x1F) << 17) \
        | ((hour & 0x1F) << 12) | ((minute & 0x3F) << 6) | (second & 0x3F)


def unpack_time(value):
    return ((value >> 26) + 2000, (value >> 22) & 0x0F, (value >> 17) & 0x1F,
            (value >> 12) & 0x1F, (value >> 6) & 0x3F, value & 0x3F)


# ---------------------------------------------------------------- login and connections

def login_req(name, password, flag=0):
    name_b, pwd_b = name.encode(), password.encode()
    fixed = dict(b3=0x60, u16_24=0x0104, b26=0, b27=1 if flag else 0, b28=0x3C, u16_30=0xAAA1)
    if len(name_b) <= 8 and len(pwd_b) <= 8:
        h = header(0xA0, 0, **fixed)
        h[8:8 + len(name_b)] = name_b
        h[16:16 + len(pwd_b)] = pwd_b
        return bytes(h)
    return packet(0xA0, name_b + b"&&" + pwd_b, **fixed)


def login_rep(accepted, version, channels, session, flag1=0, flag20=0, flag31=0, b9=0, b11=0, b12=0, b28=0):
    return packet(0xB0, b1=1 if flag1 else 0, b2=channels // 256 if channels >= 256 else 0,
                  b3=version << 4, b8=0 if accepted else 1, b9=b9, b10=channels & 0xFF, b11=b11,
                  b12=b12, u32_16=session, b20=1 if flag20 else 0, b28=b28, b31=0x08 if flag31 else 0)


def logout_req(session):
    return packet(0x0A, u32_8=session)


def bare(command):
    return packet(command)


def sublogin_req(version, session, connection, channel_count=0, byte2=0, transaction=0):
    if version >= 6:
        return text_packet([("TransactionID", transaction), ("Method", "GetParameterNames"),
                            ("ParameterName", ACK_SUB), ("SessionID", session), ("ConnectionID", connection)])
    return packet(0xF1, b2=byte2, u32_8=session, b12=2 if connection == channel_count else 1,
                  b13=connection + 1)


def sublogin_req_raw(session, byte13, byte2=0, byte12=1):
    """The binary request as a platform sends it: byte 13 as given."""
    return packet(0xF1, b2=byte2, u32_8=session, b12=byte12, b13=byte13)


def sublogin_rep(version, accepted, session, connection, channel_count=0, raw=0, byte2=0, transaction=0):
    if version >= 6:
        return text_packet([("TransactionID", transaction), ("Method", "GetParameterNamesResponse"),
                            ("ParameterName", ACK_SUB), ("SessionID", session), ("ConnectionID", connection),
                            ("FaultCode", "OK" if accepted else "Error")])
    return packet(0xF1, b2=byte2, u32_8=session, b12=2 if connection == channel_count else 1, b13=raw,
                  b14=0 if accepted else 1)


def addconn_req(transaction, protocol):
    return text_packet([("TransactionID", transaction), ("Method", "AddObject"), ("ParameterName", PASSIVE),
                        ("ConnectProtocol", protocol)])


def addconn_rep(status, transaction, ip, port, connection):
    return text_packet([("TransactionID", transaction), ("Method", "AddObjectResponse"), ("ParameterName", PASSIVE),
                        ("FaultCode", fault_text(status)), ("IP", ip), ("Port", port), ("ConnectionID", connection)])


def delconn_req(transaction, connection):
    return text_packet([("TransactionID", transaction), ("Method", "DeleteObject"), ("ParameterName", PASSIVE),
                        ("ConnectionID", connection)])


def delconn_rep(status, transaction):
    return text_packet([("TransactionID", transaction), ("Method", "DeleteObjectResponse"), ("ParameterName", PASSIVE),
                        ("FaultCode", fault_text(status))])


# ---------------------------------------------------------------- media

def realplay_req(version, channel_count, protocol, channel=0, stream=0, state=0, transaction=0, connection=0,
                 ip="", port=0, states=bytes(16), streams=bytes(16), b24=0, b25=0):
    if version >= 6:
        lines = [("TransactionID", transaction), ("Method", "GetParameterNames"), ("ParameterName", MONITOR),
                 ("channel", channel), ("state", 1 if state else 0), ("ConnectionID", connection),
                 ("stream", stream), ("connectprotocol", protocol)]
        if protocol == 1:
            lines += [("IP", ip), ("Port", port)]
        return text_packet(lines)
    if channel_count >= 17:
        lines = [("ChannelName", channel), ("Stream", stream), ("Operate", 1 if state else 0)]
        lines.append(("Protocol", {0: "tcp", 1: "udp", 2: "multicast"}[protocol]))
        if protocol == 1:
            lines += [("ip", ip), ("port", port)]
        return text_packet(lines, command=0x11, b26=8)
    fields = dict(b24=b24, b25=b25, b26=protocol)
    if protocol == 0 or (protocol == 2 and version == 5):
        body = bytes(streams)
    elif protocol == 1 or (protocol == 2 and version < 5):
        body = bytearray(40)
        if protocol == 1:
            body[0:4] = ipaddress.IPv4Address(ip).packed
            struct.pack_into("<H", body, 4, port)
        body[6] = channel & 0xFF
        body[7] = 1 if state else 0
        body[8] = stream & 0xFF
    else:
        body = b""
    h = header(0x11, len(body), **fields)
    h[8:24] = bytes(states)
    return bytes(h) + bytes(body)


def reply_text(name, status, transaction):
    return text_packet([("TransactionID", transaction), ("Method", "GetParameterNamesResponse"),
                        ("ParameterName", name), ("FaultCode", fault_text(status))])


def realplay_data(channel, data):
    return packet(0xBC, data, b8=channel)


def playback_req(version, start, download=0, channel=0, start_time=(0,) * 6, end_time=(0,) * 6, by_time=0,
                 drive=0, cluster=0, type_=0, hint=0, transaction=0, connection=0):
    if version >= 6:
        if not start:
            return text_packet([("TransactionID", transaction), ("Method", "GetParameterNames"),
                                ("ParameterName", PB_STOP), ("channel", channel + 1), ("ConnectionID", connection)])
        body = ("TransactionID:%d\r\nMethod:GetParameterNames\r\nParameterName:%s\r\nchannel:%d\r\n"
                "ConnectionID:%d\r\n\t\t\t\tStartTime:%s\r\nEndTime:%s\r\nDriveNo:%d\r\nClusterNo:%d\r\n"
                "Hint:%d\r\nType:%d\r\nIsTime:%d\r\n\r\n") % (
                    transaction, PB_DOWNLOAD if download else PB_GENERAL, channel + 1, connection,
                    "&".join(str(v) for v in start_time), "&".join(str(v) for v in end_time),
                    drive, cluster, hint, type_, by_time)
        return packet(0xF4, body.encode("ascii"))
    if not start:
        return packet(0xC9, b8=channel + 1)
    y, mo, d, h, mi, s = start_time
    fields = dict(b8=channel + 1, u16_9=y, b11=mo, b12=d, b13=h, b14=mi, b15=s, b16=drive,
                  b21=1 if type_ == 4 else 0, b22=hint, b27=by_time)
    hd = header(0xCB if download else 0xC2, 0, **fields)
    struct.pack_into("<I", hd, 17, cluster)
    if by_time == 1:
        ey, emo, ed, eh, emi, es = end_time
        struct.pack_into("<I", hd, 28, packed_time(2000 + ey % 100, emo, ed, eh, emi, es))
    return bytes(hd)


def playback_rep(status, transaction, start, download):
    name = PB_STOP if not start else (PB_DOWNLOAD if download else PB_GENERAL)
    return reply_text(name, status, transaction)


def playback_data(channel, data=b"", end=False):
    if end:
        return packet(0xBB, b8=channel, b15=0x12)
    return packet(0xBB, data, b8=channel)


def seek_req(version, channel, offset_type, value, transaction=0, connection=0):
    if version >= 6:
        return text_packet([("TransactionID", transaction), ("Method", "GetParameterNames"),
                            ("ParameterName", PB_OFFSET), ("channel", channel + 1), ("ConnectionID", connection),
                            ("OffsetType", offset_type), ("Length", value)])
    if offset_type == 1:
        return packet(0xCA, b8=channel + 1, u32_9=value, u32_16=0xFFFFFFFF)
    return packet(0xCA, b8=channel + 1, u32_9=0xFFFFFFFF, u32_16=value)


def pause_req(version, channel, playing, transaction=0, connection=0):
    if version >= 6:
        return text_packet([("TransactionID", transaction), ("Method", "GetParameterNames"),
                            ("ParameterName", PB_PAUSE), ("channel", channel + 1), ("ConnectionID", connection),
                            ("Pause", 0 if playing else 1)])
    return packet(0xCC, b1=0 if playing else 1, b8=channel + 1)


def search_req(channel, year, month, day, hour, minute, second):
    return packet(0xA5, b8=channel, u16_9=year, b11=month, b12=day, b13=hour, b14=minute, b15=second)


def search_rep(records):
    assert len(records) <= 16 and all(len(r) == 80 for r in records)
    return packet(0xB6, b"".join(records), b16=0x0F)


# ---------------------------------------------------------------- configuration

def queryconfig_req(config_type, b17=0, b18=0, b24=0, body=b""):
    return packet(0xA3, body, b16=config_type, b17=b17, b18=b18, b24=b24)


def queryconfig_rep(config_type, body, b17=0, b18=0, b19=2, b24=0):
    h = header(0xB3, len(body), b3=0x58, b16=config_type, b17=b17, b18=b18, b19=b19, b24=b24)
    h[8:14] = b"config"
    return bytes(h) + bytes(body)


def chaninfo_req(query_type, b12=0, body=b""):
    return packet(0xA8, body, b8=query_type, b12=b12)


def chaninfo_rep(query_type, text, b16=0):
    body = text.encode() + b"\0" if query_type == 1 else b""
    return packet(0xB8, body, b3=0x58, b8=query_type, b16=b16)


def ethernet_config(form):
    if form == 1:
        return ("%s,%d,%d,%s&&%s" % ("eth0", 0, 1, "02:5C:3E:71:B4:0D", "eth0")).encode()
    return "::".join(["eth0", "0.0.0.0", "0.0.0.0", "0.0.0.0", "02:5C:3E:71:B4:0D", "balcance", "Auto",
                      "Auto"]).encode()


# ---------------------------------------------------------------- information, accounts, alarms

FUNCTION_LIST = b"DefaultQuery:1:DQuery"


def sysinfo_req(info_type, b12=0):
    return packet(0xA4, b8=info_type, b12=0xFF if info_type == 4 else b12)


def sysinfo_rep(info_type, data, b16=2, b18=0):
    body = FUNCTION_LIST if info_type == 26 else data
    return packet(0xB4, body, b3=0x58, b8=info_type, b16=b16, b18=b18)


def mediacap_req(media_type):
    return packet(0x83, b9=media_type)


def mediacap_rep(media_type, data, b8=2):
    return packet(0x83, data, b8=b8, b9=media_type)


def useraccount_req(query_type, b12=0, body=b""):
    return packet(0xA6, body, b8=query_type, b12=b12)


def useraccount_rep(query_type, user="", password="", b12=0):
    texts = {
        1: "1:Create:Create&&2:Open:Open&&3:Read:Read&&4:Write:Write&&5:Close:Close",
        5: "1: Admin:1,2,3,4,5: Super&&2:User:1,2,3:Good Job",
        9: "1:%s:%s:2:1,2,3,4,5:Test:1:0" % (user, password),
    }
    body = texts[query_type].encode() + b"\0" if query_type in texts else b""
    return packet(0xB5, body, b3=0x58, b8=query_type, b12=b12)


def alarm_req(alarm_type, block, mask, b8=0):
    return packet(0x68, b8=b8, b12=alarm_type, b13=block, u32_28=mask)


def alarm_rep(channel_count, alarm_type, channels=None, b8=0):
    if alarm_type == 14:
        listed = set(channels or [])
        text = "".join("FiberState:%d\r\n" % (0 if c in listed else 1) for c in range(channel_count)) + "\r\n"
        return text.encode()
    if alarm_type not in (1, 2, 3, 4, 6, 7):
        return b""
    out = b""
    blocks = 1 if channel_count <= 16 else (channel_count + 31) // 32
    for k in range(blocks):
        mask = 0
        if channel_count <= 16:
            if channels is not None:
                mask = 0xFFFFFFFF if alarm_type == 6 else sum(1 << (c % 32) for c in set(channels))
        elif channels is not None:
            mask = sum(1 << (c - 32 * k) for c in set(channels) if 32 * k <= c < 32 * k + 32)
        out += packet(0x69, struct.pack("<I", mask), b8=b8, b12=alarm_type, b13=k)
    return out


# ---------------------------------------------------------------- JSON-RPC

def json_text(value):
    """The device's one-line JSON layout, with the closing line feed."""
    return _json(value) + "\n"


def _json(v):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        out = '"'
        for ch in v:
            esc = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t"}
            if ch in esc:
                out += esc[ch]
            elif ord(ch) < 0x20 or ord(ch) >= 0x80:
                units = ch.encode("utf-16-be")
                for i in range(0, len(units), 2):
                    out += "\\u%04x" % int.from_bytes(units[i:i + 2], "big")
            else:
                out += ch
        return out + '"'
    if isinstance(v, list):
        return "[ " + ", ".join(_json(e) for e in v) + " ]"
    if isinstance(v, dict):
        names = sorted(v, key=lambda n: n.encode("utf-8"))
        return "{ " + ", ".join(_json(n) + " : " + _json(v[n]) for n in names) + " }"
    raise TypeError(type(v))


def faker_req(header_value, session, text, offset=0, command=0xF6):
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    body = bytes(offset) + data
    return packet(command, body, u32_8=header_value, b14=offset, u32_16=len(data), u32_24=session)


def faker_rep_json(method, id_=0, instance=91387, session=0, sid=0, alarm_instance=0):
    m = method
    if m == "eventManager.factory.instance":
        return {"id": id_, "params": None, "result": instance}
    if m == "eventManager.attach":
        return {"id": id_, "params": {"SID": sid}, "result": True}
    if m == "eventManager.detach":
        return {"id": id_, "params": None, "result": True}
    if m == "AnalogAlarm.listMethod":
        return {"id": id_, "params": None, "result": False}
    if m == "system.listMethod":
        return {"params": {"method": ["system.listMethod", "alarm.destroy", "alarm.factory.instance",
                                      "alarm.setArmMode"]}, "result": True, "session": session}
    if m == "alarm.listMethod":
        return {"id": id_, "params": {"method": ["alarm.destroy", "alarm.factory.instance", "alarm.setArmMode"]},
                "result": True}
    if m == "alarm.factory.instance":
        return {"result": id_, "session": alarm_instance}
    if m in ("alarm.setArmMode", "alarm.destroy"):
        return {"result": True, "session": session}
    return None


def faker_rep(command, header_value, method, session=0, **values):
    value = faker_rep_json(method, session=session, **values)
    if value is None:
        return packet(command, u32_8=header_value, b12=1)
    text = json_text(value).encode()
    return packet(command, text, u32_8=header_value, u32_16=len(text), u32_24=session)


# ---------------------------------------------------------------- samples

def record(i):
    return bytes((i * 7 + k) & 0xFF for k in range(80))


def samples():
    """Sample packets by name; the C++ tests build the same ones from the same values."""
    s = {}
    s["login_req_short"] = login_req("admin", "123456", flag=1)
    s["login_req_long"] = login_req("operator9", "pw")
    s["login_rep"] = login_rep(True, 5, 100, 0x01020304, flag1=1, flag20=1, flag31=1, b9=3, b11=4, b12=5, b28=6)
    s["login_rep_300"] = login_rep(False, 5, 300, 7)
    s["logout_req"] = logout_req(0xA1B2C3D4)
    s["logout_rep"] = bare(0x0B)
    s["keepalive_req"] = bare(0xA1)
    s["keepalive_rep"] = bare(0xB1)
    s["sublogin_req_bin"] = sublogin_req(5, 42, 7, channel_count=100, byte2=9)
    s["sublogin_req_text"] = sublogin_req(6, 42, 7, transaction=11)
    s["sublogin_rep_bin"] = sublogin_rep(5, True, 42, 100, channel_count=100, raw=101, byte2=9)
    s["sublogin_rep_text"] = sublogin_rep(6, False, 42, 7, transaction=11)
    s["addconn_req"] = addconn_req(12, 1)
    s["addconn_rep"] = addconn_rep(0, 12, "10.1.2.3", 37777, 5)
    s["delconn_req"] = delconn_req(13, 5)
    s["delconn_rep"] = delconn_rep(1, 13)
    states = bytes(range(1, 17))
    streams = bytes(range(17, 33))
    s["realplay_req_tcp"] = realplay_req(5, 16, 0, states=states, streams=streams, b24=1, b25=2)
    s["realplay_req_udp"] = realplay_req(5, 16, 1, channel=3, stream=1, state=1, ip="192.168.1.20", port=5000,
                                         states=states)
    s["realplay_req_multicast4"] = realplay_req(4, 16, 2, channel=5, stream=0, state=1)
    s["realplay_req_textbin"] = realplay_req(5, 100, 1, channel=40, stream=1, state=1, ip="10.0.0.9", port=6000)
    s["realplay_req_text"] = realplay_req(6, 100, 1, channel=40, stream=1, state=0, transaction=21, connection=3,
                                          ip="10.0.0.9", port=6000)
    s["realplay_rep"] = reply_text(MONITOR, 2, 21)
    s["realplay_data"] = realplay_data(7, bytes(range(50)))
    s["playback_req_bin"] = playback_req(5, 1, 0, channel=2, start_time=(2015, 6, 1, 12, 30, 0),
                                         end_time=(2015, 6, 1, 23, 59, 58), by_time=1, drive=3, cluster=0x01020304,
                                         type_=4, hint=6)
    s["download_req_bin"] = playback_req(5, 1, 1, channel=0, start_time=(2016, 2, 29, 1, 2, 3))
    s["playback_stop_bin"] = playback_req(5, 0, channel=9)
    s["playback_req_text"] = playback_req(6, 1, 0, channel=2, start_time=(2015, 6, 1, 12, 30, 0),
                                          end_time=(2015, 6, 1, 23, 59, 58), by_time=1, drive=3, cluster=77,
                                          type_=4, hint=6, transaction=31, connection=4)
    s["download_req_text"] = playback_req(6, 1, 1, channel=0, start_time=(2016, 2, 29, 1, 2, 3),
                                          transaction=32, connection=4)
    s["playback_stop_text"] = playback_req(6, 0, channel=9, transaction=33, connection=4)
    s["playback_rep_stop"] = playback_rep(0, 33, 0, 0)
    s["playback_rep_general"] = playback_rep(1, 31, 1, 0)
    s["playback_rep_download"] = playback_rep(2, 32, 1, 1)
    s["playback_data"] = playback_data(3, bytes(range(40)))
    s["playback_end"] = playback_data(3, end=True)
    s["seek_req_bytes"] = seek_req(5, 1, 0, 123456)
    s["seek_req_time"] = seek_req(5, 1, 1, 90)
    s["seek_req_text"] = seek_req(6, 1, 1, 90, transaction=41, connection=4)
    s["seek_rep"] = reply_text(PB_OFFSET, 0, 41)
    s["pause_req_bin"] = pause_req(5, 4, 0)
    s["resume_req_bin"] = pause_req(5, 4, 1)
    s["pause_req_text"] = pause_req(6, 4, 0, transaction=42, connection=4)
    s["pause_rep"] = reply_text(PB_PAUSE, 1, 42)
    s["search_req"] = search_req(2, 2015, 6, 1, 12, 30, 15)
    s["search_rep"] = search_rep([record(i) for i in range(3)])
    s["queryconfig_req"] = queryconfig_req(2, b17=1, b18=3, b24=4, body=b"xyz")
    s["queryconfig_rep"] = queryconfig_rep(2, bytes(88), b17=1, b18=3, b24=4)
    s["chaninfo_req"] = chaninfo_req(1, b12=5)
    s["chaninfo_rep_text"] = chaninfo_rep(1, "CH1", b16=7)
    s["chaninfo_rep_empty"] = chaninfo_rep(2, "ignored", b16=7)
    s["ethernet_config"] = ethernet_config(0)
    s["ethernet_config1"] = ethernet_config(1)
    s["sysinfo_req"] = sysinfo_req(4, b12=3)
    s["sysinfo_rep"] = sysinfo_rep(7, b"8080".ljust(32, b"\0"), b18=9)
    s["sysinfo_rep_functions"] = sysinfo_rep(26, b"ignored")
    s["funclist"] = FUNCTION_LIST
    s["mediacap_req"] = mediacap_req(3)
    s["mediacap_rep"] = mediacap_rep(3, b"\x01\x02\x03\x04")
    s["useraccount_req"] = useraccount_req(9, b12=2, body=b"ab")
    s["useraccount_rep1"] = useraccount_rep(1)
    s["useraccount_rep5"] = useraccount_rep(5)
    s["useraccount_rep9"] = useraccount_rep(9, "alice", "abc", b12=1)
    s["useraccount_rep3"] = useraccount_rep(3)
    s["alarm_req"] = alarm_req(1, 2, 0x80000001, b8=5)
    s["alarm_rep100"] = alarm_rep(100, 1, [5, 40], b8=1)
    s["alarm_rep16_type6"] = alarm_rep(16, 6, [3])
    s["alarm_rep16"] = alarm_rep(16, 2, [0, 3, 15])
    s["alarm_rep_fibre"] = alarm_rep(2, 14, [1])
    s["faker_req"] = faker_req(77, 9, '{"id":5,"method":"eventManager.factory.instance","session":12}', offset=4)
    s["faker_rep_instance"] = faker_rep(0xF6, 77, "eventManager.factory.instance", session=12, id_=5)
    s["faker_rep_attach"] = faker_rep(0xF6, 77, "eventManager.attach", session=12, id_=6, sid=10001)
    s["faker_rep_detach"] = faker_rep(0xF6, 77, "eventManager.detach", session=12, id_=7)
    s["faker_rep_analog"] = faker_rep(0xF6, 77, "AnalogAlarm.listMethod", session=12, id_=8)
    s["faker_rep_system"] = faker_rep(0xF6, 77, "system.listMethod", session=12, id_=9)
    s["faker_rep_alarmlist"] = faker_rep(0xF6, 77, "alarm.listMethod", session=12, id_=10)
    s["faker_rep_alarminst"] = faker_rep(0xF6, 77, "alarm.factory.instance", session=12, id_=11,
                                         alarm_instance=1001)
    s["faker_rep_arm"] = faker_rep(0xF6, 77, "alarm.setArmMode", session=12, id_=12)
    s["faker_rep_destroy"] = faker_rep(0xF6, 77, "alarm.destroy", session=12, id_=13)
    s["faker_rep_unknown"] = faker_rep(0xF6, 77, "Alarm.Destroy", session=12, id_=14)
    return s


def main(argv):
    if len(argv) == 2 and argv[1] == "samples":
        for name, data in samples().items():
            print(name, bytes(data).hex())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""A GStreamer RTSP server for the client tests: serves an H.264 elementary file (or the H.264 track
of an .mp4 file, paced by its timestamps) at /test or at MOUNT.

Usage: gst_rtsp_server.py FILE [none|basic|digest USER PASSWORD [MOUNT]]
GST_RTSP_PORT picks the port (default: any free one). Prints "PORT <n>" once it listens on 127.0.0.1, and "CLIENT" for every connection it accepts.
"""
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

Gst.init(None)
path = sys.argv[1]
mode = sys.argv[2] if len(sys.argv) > 2 else "none"

server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service(os.environ.get("GST_RTSP_PORT", "0"))
factory = GstRtspServer.RTSPMediaFactory()
demux = "qtdemux ! " if path.endswith(".mp4") else ""
factory.set_launch("( filesrc location=%s ! %sh264parse ! rtph264pay name=pay0 pt=96 )" % (path, demux))
factory.set_shared(False)
mount = sys.argv[5] if len(sys.argv) > 5 else "/test"
server.get_mount_points().add_factory(mount, factory)

if mode in ("basic", "digest"):
    user, password = sys.argv[3], sys.argv[4]
    auth = GstRtspServer.RTSPAuth()
    token = GstRtspServer.RTSPToken()
    token.set_string("media.factory.role", "user")
    if mode == "basic":
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
    else:
        auth.add_digest(user, password, token)
        auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
    server.set_auth(auth)
    permissions = GstRtspServer.RTSPPermissions()
    permissions.add_permission_for_role("user", "media.factory.access", True)
    permissions.add_permission_for_role("user", "media.factory.construct", True)
    factory.set_permissions(permissions)

server.connect("client-connected", lambda *_: print("CLIENT", flush=True))
server.attach(None)
print("PORT %d" % server.get_bound_port(), flush=True)
GLib.MainLoop().run()

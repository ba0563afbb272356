#!/usr/bin/env python3
"""A GStreamer RTSP server for the client tests: serves an H.264 elementary file at /test.

Usage: gst_rtsp_server.py FILE [none|basic|digest USER PASSWORD]
Prints "PORT <n>" once it listens on 127.0.0.1.
"""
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
server.set_service("0")
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( filesrc location=%s ! h264parse ! rtph264pay name=pay0 pt=96 )" % path)
factory.set_shared(False)
server.get_mount_points().add_factory("/test", factory)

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

server.attach(None)
print("PORT %d" % server.get_bound_port(), flush=True)
GLib.MainLoop().run()

#!/usr/bin/python3
"""The peer of the streaming-server benchmark: gst-rtsp-server serving an H.264 file at /clip.

    gst_rtsp_file_server.py PORT FILE.mp4 [shared|unshared] [THREADS]

(Debian's python3 with python3-gi, not another python3 on PATH.)
shared (default): one pipeline for every client, the way a live stream is served; unshared: a
pipeline per client, the way a recording is played. Runs until killed.
"""
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    port, path = sys.argv[1], sys.argv[2]
    shared = (sys.argv[3] if len(sys.argv) > 3 else "shared") == "shared"
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_service(port)
    server.set_backlog(4096)
    # Clients are spread over worker threads as in a tuned deployment (the default is one).
    server.get_thread_pool().set_max_threads(int(sys.argv[4]) if len(sys.argv) > 4 else 8)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( filesrc location=%s ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1 )" % path)
    factory.set_shared(shared)
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
    server.get_mount_points().add_factory("/clip", factory)
    server.attach(None)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()

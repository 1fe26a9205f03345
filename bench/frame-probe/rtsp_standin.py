#!/usr/bin/env python3
"""bench/frame-probe/rtsp_standin.py - one camera re-served over RTSP the way kavrel-gateway
does it, for measuring the RTSP path where the gateway is not built.

One kavrelsrc session holds the camera from the start (as the gateway holds one per camera,
viewers or none); its access units go from an appsink into the appsrc of every RTSP viewer's
media, `appsrc do-timestamp=true ! h264parse ! rtph264pay`, one shared media on
rtsp://ADDRESS:PORT/NAME. Prints one JSON line on standard output once it listens:

    {"rtsp_port": N, "http_port": 0}

and runs until it is terminated (SIGTERM or SIGINT). With --direct there is no appsink hop and
no session of its own: the media is `kavrelsrc ! h264parse ! rtph264pay` itself, made at the
first viewer: what the GStreamer pieces alone cost, without any code between them. Needs
PyGObject with GStreamer and gst-rtsp-server (Debian: python3-gi gir1.2-gst-rtsp-server-1.0)
and GST_PLUGIN_PATH pointing at the kavrelsrc plugin.
"""
import argparse
import json
import signal
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

DIRECT_MEDIA = ("( {source} ! h264parse config-interval=-1 ! "
                "rtph264pay name=pay0 pt=96 config-interval=-1 )")
MEDIA = ("( appsrc name=src is-live=true do-timestamp=true format=time ! "
         "h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 config-interval=-1 )")


class Camera:
    """The one session of the camera and the appsrcs of the media that play it."""

    def __init__(self, source):
        self.lock = threading.Lock()
        self.sources = []  # appsrcs of the prepared media; guarded by lock
        self.caps = None   # the feed's caps once known; guarded by lock
        self.pipeline = Gst.parse_launch(
            f"{source} ! appsink name=feed sync=false emit-signals=true max-buffers=16 drop=true")
        self.pipeline.get_by_name("feed").connect("new-sample", self.on_sample)

    def on_sample(self, sink):
        sample = sink.emit("pull-sample")
        if sample is None:
            return Gst.FlowReturn.EOS
        buf = sample.get_buffer()
        ok, m = buf.map(Gst.MapFlags.READ)
        if not ok:
            return Gst.FlowReturn.OK
        data = bytes(m.data)
        buf.unmap(m)
        with self.lock:
            self.caps = sample.get_caps()
            targets = list(self.sources)
        for src in targets:
            # A fresh buffer without the source's times: the appsrc stamps it as it arrives.
            src.emit("push-buffer", Gst.Buffer.new_wrapped(data))
        return Gst.FlowReturn.OK

    def attach(self, media):
        src = media.get_element().get_by_name("src")
        with self.lock:
            if self.caps is not None:
                src.set_property("caps", self.caps)
            self.sources.append(src)
        media.connect("unprepared", lambda _m: self.detach(src))

    def detach(self, src):
        with self.lock:
            if src in self.sources:
                self.sources.remove(src)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True, help="the camera's NSS port")
    ap.add_argument("--transport", default="udp")
    ap.add_argument("--name", default="cam")
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--rtsp-port", type=int, default=0)
    ap.add_argument("--direct", action="store_true",
                    help="kavrelsrc inside the media, made at the first viewer")
    args = ap.parse_args()
    Gst.init(None)
    source = (f"kavrelsrc server={args.server} port={args.port} transport={args.transport} "
              "latency=0")
    server = GstRtspServer.RTSPServer()
    server.set_address(args.listen)
    server.set_service(str(args.rtsp_port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_shared(True)
    camera = None
    if args.direct:
        factory.set_launch(DIRECT_MEDIA.format(source=source))
    else:
        camera = Camera(source)
        factory.set_launch(MEDIA)
        factory.connect("media-configure", lambda _f, media: camera.attach(media))
    server.get_mount_points().add_factory("/" + args.name, factory)
    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        print("rtsp_standin: cannot listen", file=sys.stderr)
        return 1
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    if camera is not None:
        if camera.pipeline.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
            print("rtsp_standin: the camera's pipeline does not start", file=sys.stderr)
            return 1
        bus = camera.pipeline.get_bus()
        bus.add_signal_watch()

        def on_error(_bus, msg):
            err, _ = msg.parse_error()
            print(f"rtsp_standin: {msg.src.get_name()}: {err.message}", file=sys.stderr)
            loop.quit()

        bus.connect("message::error", on_error)
    print(json.dumps({"rtsp_port": server.get_bound_port(), "http_port": 0}), flush=True)
    loop.run()
    if camera is not None:
        camera.pipeline.set_state(Gst.State.NULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())

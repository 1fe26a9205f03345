#!/usr/bin/env python3
"""bench/frame-probe/frame_probe.py - when each decoded picture of nss-server's test pattern
arrives, and which frame it is.

nss-server's test pattern (tools/nss-server/TestPattern.cpp) writes the frame's number in
yellow 3 x 5 digits at the bottom left. The probe decodes a stream, reads that number back from
each picture's luminance and prints one JSON line per picture:

    {"frame": N, "us": T, "in_us": R}

T is the monotonic clock (CLOCK_MONOTONIC) in microseconds when the picture came out of the
decoder, the clock of nss-server's "sent_us", so that the two subtract on one machine. R
(GStreamer only) is when the picture's access unit reached the decoder, matched by its PTS:
the path's share without the decoding. Two sources:

    frame_probe.py --pipeline 'kavrelsrc server=127.0.0.1 port=5000 latency=0'
    frame_probe.py --pipeline 'rtspsrc location=rtsp://127.0.0.1:8554/cam latency=0'
    frame_probe.py --ffmpeg rtsp://127.0.0.1:8554/cam --size 640x360 [--ffmpeg-tcp]

--pipeline takes a GStreamer source (a launch description up to the encoded stream); the probe
appends `! decodebin ! videoconvert ! video/x-raw,format=GRAY8 ! appsink`. --ffmpeg runs
ffmpeg as a low-delay viewer (`-fflags nobuffer -flags low_delay`, raw grey pictures on its
standard output, written through one by one) and reads its pictures. Luminance rather than
RGB: the digits read the same (yellow on dark grey) and a 1080p picture costs a plane copy
instead of a colour conversion.
Only the digit rows below the moving white square are read (rows 1 to 4 of the font; the
square's lower edge can cover row 0), which tell the ten digits apart all the same.

It first prints {"event": "playing"} (GStreamer: the pipeline plays; ffmpeg: it started), and
at the end (--seconds, --frames, end of stream or an error) a summary line
{"event": "end", "pictures": P, "unreadable": U, "error": ...}. Needs PyGObject with GStreamer
(Debian: python3-gi gir1.2-gst-plugins-base-1.0) for --pipeline, ffmpeg for --ffmpeg.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

# Rows 1..4 of each digit of the pattern's font (three bits a row, the left column first).
_FONT = [(7, 5, 5, 5, 7), (2, 6, 2, 2, 7), (7, 1, 7, 4, 7), (7, 1, 7, 1, 7), (5, 5, 7, 1, 1),
         (7, 4, 7, 1, 7), (7, 4, 7, 5, 7), (7, 1, 1, 1, 1), (7, 5, 7, 5, 7), (7, 5, 7, 1, 7)]
_DIGIT_OF_ROWS = {rows[1:]: digit for digit, rows in enumerate(_FONT)}
_LIT = 128  # yellow is about 210 in luminance, the grey background about 44
_MAX_DIGITS = 10


def read_frame_number(plane, width, height, stride):
    """The number drawn on a luminance picture of the test pattern; None when unreadable."""
    scale = max(1, height // 60)
    top = height - 6 * scale
    half = scale // 2
    number, digits = 0, 0
    for d in range(_MAX_DIGITS):
        left = scale + d * 4 * scale
        if left + 3 * scale > width:
            break
        rows = []
        for row in range(1, 5):
            y = top + row * scale + half
            base = y * stride + left + half
            bits = 0
            for column in range(3):
                bits = bits << 1 | (plane[base + column * scale] > _LIT)
            rows.append(bits)
        rows = tuple(rows)
        if rows == (0, 0, 0, 0):
            break
        digit = _DIGIT_OF_ROWS.get(rows)
        if digit is None:
            return None
        number = number * 10 + digit
        digits += 1
    return number if digits else None


def now_us():
    return time.monotonic_ns() // 1000


class Output:
    """The JSON lines, and when the run is over: --seconds after the first picture, --frames
    pictures, or --start-timeout without any."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.pictures = 0  # guarded by lock, as are the two below
        self.unreadable = 0
        self.first = None  # monotonic seconds of the first picture
        self.started = time.monotonic()
        self.args = args

    def over(self):
        """None while the run goes on; else "" when it is complete, or why it failed."""
        now = time.monotonic()
        with self.lock:
            if self.first is None:
                if now - self.started >= self.args.start_timeout:
                    return f"no picture within {self.args.start_timeout:g} s"
                return None
            if self.args.frames and self.pictures >= self.args.frames:
                return ""
            if self.args.seconds and now - self.first >= self.args.seconds:
                return ""
        return None

    def emit(self, line):
        text = json.dumps(line) + "\n"
        with self.lock:
            sys.stdout.write(text)
            sys.stdout.flush()

    def picture(self, arrived_us, number, received_us=None):
        with self.lock:
            self.pictures += 1
            if self.first is None:
                self.first = time.monotonic()
            if number is None:
                self.unreadable += 1
                return
        line = {"frame": number, "us": arrived_us}
        if received_us is not None:
            line["in_us"] = received_us
        self.emit(line)


def run_gstreamer(args, out):
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstVideo", "1.0")
    from gi.repository import GLib, Gst, GstVideo
    Gst.init(None)
    description = (f"{args.pipeline} ! decodebin name=decode ! videoconvert ! "
                   "video/x-raw,format=GRAY8 ! appsink name=probe sync=false emit-signals=true "
                   "max-buffers=8 drop=false")
    try:
        pipeline = Gst.parse_launch(description)
    except GLib.Error as e:
        return f"pipeline: {e.message}"
    result = {"error": None}
    # When each access unit reached the decoder, by its PTS, which the decoded picture keeps:
    # the path's own share, without the decoding. Written on the streaming thread that feeds
    # the decoder, read on the one that leaves it; guarded by received_lock.
    received = {}
    received_lock = threading.Lock()

    def on_decoder_input(_pad, info):
        buf = info.get_buffer()
        if buf is not None and buf.pts != Gst.CLOCK_TIME_NONE:
            with received_lock:
                received[buf.pts] = now_us()
                if len(received) > 256:
                    for key in sorted(received)[:128]:
                        del received[key]
        return Gst.PadProbeReturn.OK

    def on_element(_bin, _sub, element):
        # libav's decoders in frame-thread mode hold pictures back by the thread count; every
        # path is measured with slice threads, as a live viewer runs.
        factory = element.get_factory()
        if factory and factory.get_name().startswith("avdec_"):
            element.set_property("thread-type", 2)
            element.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_decoder_input)

    pipeline.get_by_name("decode").connect("deep-element-added", on_element)

    def on_sample(sink):
        arrived = now_us()
        sample = sink.emit("pull-sample")
        if sample is None:
            return Gst.FlowReturn.EOS
        caps = sample.get_caps()
        info = GstVideo.VideoInfo.new_from_caps(caps)
        buf = sample.get_buffer()
        with received_lock:
            came = received.pop(buf.pts, None)
        ok, m = buf.map(Gst.MapFlags.READ)
        if not ok:
            out.picture(arrived, None)
            return Gst.FlowReturn.OK
        try:
            number = read_frame_number(m.data, info.width, info.height, info.stride[0])
        finally:
            buf.unmap(m)
        out.picture(arrived, number, came)
        return Gst.FlowReturn.OK

    pipeline.get_by_name("probe").connect("new-sample", on_sample)
    bus = pipeline.get_bus()
    if pipeline.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
        pipeline.set_state(Gst.State.NULL)
        return "the pipeline does not start"
    said_playing = False
    while True:
        over = out.over()
        if over is not None:
            result["error"] = over or None
            break
        msg = bus.timed_pop_filtered(
            50 * Gst.MSECOND,
            Gst.MessageType.ERROR | Gst.MessageType.EOS | Gst.MessageType.STATE_CHANGED)
        if msg is None:
            continue
        if msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            result["error"] = f"{msg.src.get_name()}: {err.message}"
            break
        if msg.type == Gst.MessageType.EOS:
            break
        if msg.type == Gst.MessageType.STATE_CHANGED and msg.src == pipeline:
            _, new, _ = msg.parse_state_changed()
            if new == Gst.State.PLAYING and not said_playing:
                said_playing = True
                out.emit({"event": "playing"})
    pipeline.set_state(Gst.State.NULL)
    return result["error"]


def run_ffmpeg(args, out):
    width, height = (int(v) for v in args.size.lower().split("x"))
    argv = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
            "-rtsp_transport", "tcp" if args.ffmpeg_tcp else "udp",
            "-fflags", "nobuffer", "-flags", "low_delay", "-i", args.ffmpeg,
            # Each picture as it is decoded: no frame-rate conversion holding pictures back,
            # no frame threads in the raw "encoder" (they hold one picture back, 40 ms at
            # 25 fps), and the output written through at once rather than in 32 KiB blocks.
            "-fps_mode", "passthrough", "-threads", "1", "-flush_packets", "1",
            "-f", "rawvideo", "-pix_fmt", "gray", "-"]
    # Its messages into a file, not a pipe nobody reads while the pictures come.
    errors = tempfile.TemporaryFile()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=errors)
    out.emit({"event": "playing"})
    size = width * height
    stop = threading.Event()
    verdict = {"over": None}

    def watchdog():
        # A viewer that gets nothing blocks in read: end it when the run is over.
        while not stop.wait(0.05):
            over = out.over()
            if over is not None:
                verdict["over"] = over
                proc.terminate()  # our own child
                return

    threading.Thread(target=watchdog, daemon=True).start()
    stream = proc.stdout
    try:
        while True:
            picture = bytearray(size)
            view = memoryview(picture)
            got = 0
            while got < size:
                n = stream.readinto(view[got:])
                if not n:
                    break
                got += n
            if got < size:
                break
            out.picture(now_us(), read_frame_number(picture, width, height, width))
            if out.over() is not None:
                break
    finally:
        stop.set()
        if proc.poll() is None:
            proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
    errors.seek(0)
    text = errors.read()[-2000:].decode(errors="replace").strip()
    errors.close()
    if out.pictures == 0:
        return "ffmpeg: " + (text.splitlines()[-1] if text else verdict["over"] or "no picture")
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    source = ap.add_mutually_exclusive_group(required=True)
    source.add_argument("--pipeline", help="GStreamer source description, up to the encoded stream")
    source.add_argument("--ffmpeg", metavar="URL", help="view URL with ffmpeg")
    ap.add_argument("--size", help="--ffmpeg: the picture size WxH")
    ap.add_argument("--ffmpeg-tcp", action="store_true", help="--ffmpeg: RTSP over TCP")
    ap.add_argument("--seconds", type=float, default=0,
                    help="stop this long after the first picture (0: never)")
    ap.add_argument("--start-timeout", type=float, default=20,
                    help="give up when no picture came in this long")
    ap.add_argument("--frames", type=int, default=0, help="stop after this many pictures")
    args = ap.parse_args()
    if args.ffmpeg and not args.size:
        ap.error("--ffmpeg needs --size")
    out = Output(args)
    try:
        error = run_ffmpeg(args, out) if args.ffmpeg else run_gstreamer(args, out)
    except KeyboardInterrupt:
        error = "interrupted"
    out.emit({"event": "end", "pictures": out.pictures, "unreadable": out.unreadable,
              "error": error})
    return 0 if error is None else 1


if __name__ == "__main__":
    sys.exit(main())

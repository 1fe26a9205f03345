"""A camera that goes away and comes back: the gateway's own backoff, its state in the log, and
a viewer that keeps watching across the camera's restart."""

import re
import subprocess
import threading
import time

from conftest import FFMPEG, WAIT, camera_yaml, config_yaml


class FrameCounter:
    """An ffmpeg viewer that reports its decoded frame count twice a second."""

    def __init__(self, url):
        self.process = subprocess.Popen(
            [FFMPEG, "-v", "error", "-nostats", "-rtsp_transport", "tcp", "-i", url, "-f",
             "null", "-", "-progress", "pipe:1", "-stats_period", "0.25"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.frames = 0
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in iter(self.process.stdout.readline, b""):
            m = re.match(rb"frame=(\d+)", raw)
            if m:
                with self.changed:
                    self.frames = int(m.group(1))
                    self.changed.notify_all()

    def wait_beyond(self, count, timeout=WAIT):
        """The monotonic time at which more than count frames were seen."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while self.frames <= count:
                left = deadline - time.monotonic()
                assert left > 0, "the viewer stayed at %d frames" % self.frames
                assert self.process.poll() is None, "the viewer ended"
                self.changed.wait(left)
            return time.monotonic()

    def stop(self):
        self.process.kill()
        self.process.wait()


def test_viewer_watches_on_across_a_camera_restart(servers, gateway, capsys):
    server = servers(transport="tcp", video="h264", size="320x240")
    g = gateway(config_yaml(camera_yaml("gate", server, timeout_ms=2000)))
    g.log.wait_for(r"camera gate: streaming \(h264 320x240, reconnects 0\)")
    viewer = FrameCounter(g.url("gate"))
    try:
        viewer.wait_beyond(10)
        # Down for two attempts: the backoff doubles while the camera is away.
        mark = g.log.count()
        server.kill()
        at, line = g.log.wait_for(r"camera gate: retrying in 1 s \(reconnects 0\): ", mark)
        assert re.search(r"closed|failed|no frame", line), line
        g.log.wait_for(r"camera gate: retrying in 2 s \(reconnects 1\): ", at)
        seen = viewer.frames
        server.restart()
        listening = time.monotonic()
        g.log.wait_for(r"camera gate: streaming \(h264 320x240, reconnects 2\)", at)
        # The viewer, still on its one connection, sees frames again. How soon is a figure,
        # shown here and held to no bound: on a loaded machine it is the scheduler's.
        flowing = viewer.wait_beyond(seen + 5)
        with capsys.disabled():  # shown by ctest -V as well
            print("\nframes again %.2f s after the restarted server listened"
                  % (flowing - listening))
        assert len(server.sessions()) == 1  # the restarted server's own session
    finally:
        viewer.stop()

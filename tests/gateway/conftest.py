"""The gateway's tests: the programs under test, and the peers they meet.

CTest gives the paths in the environment (KAVREL_GATEWAY, KAVREL_NSS_SERVER, KAVREL_FFPROBE,
KAVREL_FFMPEG, KAVREL_GST_LAUNCH; GST_PLUGIN_PATH names the plugin's folder in the build tree).
Every port is picked by the system (port 0) and read back from the programs' first JSON line.
Waits poll with a generous deadline: the tests must pass on a loaded 2-core machine.
"""

import base64
import http.client
import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

GATEWAY = os.environ.get("KAVREL_GATEWAY", "kavrel-gateway")
NSS_SERVER = os.environ.get("KAVREL_NSS_SERVER", "nss-server")
FFPROBE = os.environ.get("KAVREL_FFPROBE", "ffprobe")
FFMPEG = os.environ.get("KAVREL_FFMPEG", "ffmpeg")
GST_LAUNCH = os.environ.get("KAVREL_GST_LAUNCH", "gst-launch-1.0")

WAIT = 30.0  # seconds: the bound of every wait for something that should come much sooner
# seconds: the bound of a wait for the gateway's threads to be given back, which GLib's shared
# thread pool keeps for its idle time (15 s) before it lets them go
GIVE_BACK = 2 * WAIT


class Lines:
    """A pipe read on a thread of its own, every line kept."""

    def __init__(self, stream):
        self._lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def all(self):
        with self._cond:
            return list(self._lines)

    def wait_for(self, pattern, start=0, timeout=WAIT):
        """The first line from index start on that matches pattern (a regex); fails on timeout."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self._lines)):
                    if regex.search(self._lines[i]):
                        return i, self._lines[i]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        "no line matching %r within %.0f s; lines:\n%s"
                        % (pattern, timeout, "\n".join(self._lines[-40:])))
                self._cond.wait(left)

    def count(self):
        with self._cond:
            return len(self._lines)

    def wait_end(self, timeout=WAIT):
        """Returns once the pipe has ended and its every line is kept; fails after timeout. A
        program's last lines are read after it has exited, not with its exit."""
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the pipe did not end within %.0f s" % timeout


class NssServer:
    """nss-server sending its encoded test pattern for as long as the test runs."""

    def __init__(self, transport="udp", video="h264", size="320x240", port=0, fps=25,
                 audio_bytes=0, audio=(), gop=None):
        """audio: nss-server's audio options, such as ("--audio", "tone:440"), in place of
        audio_bytes's unsaid bytes; gop: frames from one key frame to the next (a second's
        worth when None)."""
        self.transport, self.video, self.size, self.fps = transport, video, size, fps
        self.gop = gop or fps
        self.audio_bytes = audio_bytes
        self.audio = list(audio)
        self.port = port
        self._start()

    def _start(self):
        self.process = subprocess.Popen(
            [NSS_SERVER, "--video", self.video, "--video-size", self.size, "--frames", "1000000",
             "--fps", str(self.fps), "--gop", str(self.gop), "--transport", self.transport,
             "--port", str(self.port), "--linger-ms", "-1"]
            + (self.audio or ["--audio-bytes", str(self.audio_bytes)]),
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.out = Lines(self.process.stdout)
        _, first = self.out.wait_for(r'"event":"listening"', timeout=120)
        self.port = json.loads(first)["port"]

    def events(self, name):
        found = []
        for line in self.out.all():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == name:
                found.append(event)
        return found

    def sessions(self):
        """The sessions the server has streamed to (their numbers)."""
        return sorted({e["session"] for e in self.events("stream-start")})

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def restart(self):
        """Starts again on the same port, as a camera that was rebooted."""
        self.kill()
        self._start()


class Gateway:
    """kavrel-gateway on a configuration written to tmp_path."""

    def __init__(self, tmp_path, text, env=None):
        self.config = tmp_path / "gateway.yaml"
        self.config.write_text(text)
        # A GStreamer registry of the gateway's own, when the test's own GStreamer (a peer in
        # this process) must not share one with it.
        registry = os.environ.get("KAVREL_GATEWAY_GST_REGISTRY")
        if registry:
            env = dict(os.environ if env is None else env, GST_REGISTRY=registry)
        self.process = subprocess.Popen(
            [GATEWAY, str(self.config)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=env)
        self.out = Lines(self.process.stdout)
        self.log = Lines(self.process.stderr)
        _, first = self.out.wait_for(r'"event":"started"', timeout=60)
        self.started = json.loads(first)
        self.rtsp_port = self.started["rtsp_port"]
        self.http_port = self.started["http_port"]

    def url(self, camera):
        return "rtsp://127.0.0.1:%d/%s" % (self.rtsp_port, camera)

    def http(self, method, path, body=None, auth=None):
        """One request to the HTTP side: (status, headers as a dict, body bytes). body: bytes,
        or a value sent as JSON; auth: (user, password) sent as Basic credentials."""
        headers = {}
        if auth is not None:
            headers["Authorization"] = basic_header(*auth)
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=WAIT)
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def api(self, path, auth=None):
        """The JSON of a GET that must answer 200."""
        status, _, body = self.http("GET", path, auth=auth)
        assert status == 200, "GET %s: %d %s" % (path, status, body[:300])
        return json.loads(body)

    def wait_camera(self, name, ready, what, timeout=WAIT, auth=None):
        """The camera's API object once ready(camera) holds; fails after timeout, naming what."""
        deadline = time.monotonic() + timeout
        while True:
            camera = self.api("/api/cameras/" + name, auth=auth)
            if ready(camera):
                return camera
            if time.monotonic() > deadline:
                raise AssertionError("camera %s: not %s within %.0f s: %s" % (
                    name, what, timeout, json.dumps(camera)))
            time.sleep(0.2)

    def http_connections(self):
        """How many connections to the HTTP port the gateway still holds open. A client's
        close reaches the gateway a little later: its socket stays among the gateway's
        descriptors until the gateway has read the end and closed its side."""
        pid = self.process.pid
        sockets = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue  # closed while listed
            if target.startswith("socket:["):
                sockets.add(target[len("socket:["):-1])
        held = 0
        for table in ("tcp", "tcp6"):
            try:
                with open("/proc/%d/net/%s" % (pid, table)) as rows:
                    next(rows)  # the heading
                    for row in rows:
                        fields = row.split()
                        local_port = int(fields[1].rsplit(":", 1)[1], 16)
                        listening = fields[3] == "0A"
                        if local_port == self.http_port and not listening and \
                                fields[9] in sockets:
                            held += 1
            except FileNotFoundError:
                continue  # no IPv6 in this kernel
        return held

    def wait_http_connections_closed(self, timeout=WAIT):
        """Returns once the gateway holds no connection to its HTTP port (the API requests of
        the test answered and let go); fails after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            held = self.http_connections()
            if held == 0:
                return
            assert time.monotonic() < deadline, (
                "the gateway still holds %d HTTP connections after %.0f s" % (held, timeout))
            time.sleep(0.05)

    def resources(self):
        """(threads, open descriptors) of the gateway process now."""
        pid = self.process.pid
        return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))

    def idle_resources(self):
        """(threads, descriptors) with no connection of the test's in hand: a figure to hold
        the gateway to once a viewer has gone (wait_resources_given_back)."""
        self.wait_http_connections_closed()
        return self.resources()

    def wait_resources_given_back(self, before, timeout=GIVE_BACK):
        """Returns once the gateway has no more threads and descriptors than before
        (idle_resources); fails after timeout with the figures seen. The threads go back
        into GLib's shared pool first, which keeps up to two of them for its idle time (15
        s) and hands them on as it likes: the count is back within that time, never sooner
        for sure, and may go below before when the pool lets go of threads it held then."""
        deadline = time.monotonic() + timeout
        first = now = self.resources()
        while now[0] > before[0] or now[1] > before[1]:
            assert time.monotonic() < deadline, (
                "threads and descriptors: %r before, %r as the wait began, %r after %.0f s" % (
                    before, first, now, timeout))
            time.sleep(0.1)
            now = self.resources()
        return now

    def reload(self, text):
        mark = self.log.count()
        self.config.write_text(text)
        self.process.send_signal(signal.SIGHUP)
        return mark

    def stop(self):
        """SIGTERM unless it has exited; its exit code once its every line has been read."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                self.log.wait_end()
                raise AssertionError("the gateway did not stop within %.0f s; log:\n%s" % (
                    WAIT, "\n".join(self.log.all()[-40:])))
        self.out.wait_end()
        self.log.wait_end()
        return self.process.returncode


def basic_header(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def camera_yaml(name, server, **extra):
    text = "  - name: %s\n    server: 127.0.0.1\n    port: %d\n    transport: %s\n" % (
        name, server.port, server.transport)
    for key, value in extra.items():
        text += "    %s: %s\n" % (key, value)
    return text


def config_yaml(*cameras):
    return "rtsp_port: 0\nhttp_port: 0\ncameras:\n" + "".join(cameras)


def ffprobe(url, transport="tcp", timeout=WAIT):
    """codec, width and height of the first video stream at url; raises on failure."""
    result = subprocess.run(
        [FFPROBE, "-v", "error", "-rtsp_transport", transport, "-show_entries",
         "stream=codec_name,width,height", "-of", "json", url],
        capture_output=True, timeout=timeout)
    assert result.returncode == 0, "ffprobe %s: %s" % (url, result.stderr.decode())
    stream = json.loads(result.stdout)["streams"][0]
    return stream["codec_name"], stream["width"], stream["height"]


@pytest.fixture
def servers():
    started = []

    def start(**kwargs):
        server = NssServer(**kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.kill()


@pytest.fixture
def gateway(tmp_path):
    started = []

    def start(text, env=None):
        g = Gateway(tmp_path, text, env)
        started.append(g)
        return g

    yield start
    for g in started:
        code = g.stop()
        assert code == 0, "the gateway exited %s; log:\n%s" % (code, "\n".join(g.log.all()))
        assert g.log.all()[-1].endswith("stopped")

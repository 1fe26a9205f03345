"""The browsers' fallback live views of a running gateway, read without a browser: fragmented MP4
over the MSE websocket (through GLib's libsoup, as python3-gi gives it) and the MJPEG multipart
body (http.client). What comes out is decoded with ffmpeg and the test pattern's frame numbers
are read back from the pictures."""

import base64
import http.client
import json
import os
import re
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import gi
import pytest

gi.require_version("Soup", "3.0")
from gi.repository import Gio, GLib, Soup  # noqa: E402

from conftest import FFMPEG, WAIT, basic_header, camera_yaml, config_yaml  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench", "frame-probe"))
from frame_probe import read_frame_number  # noqa: E402

SIZE = (320, 240)
FRAGMENTS = 40  # fragments read from each MSE stream (1.6 s of the 25 fps pattern)
PARTS = 12  # parts read from the MJPEG stream


class WsClient:
    """One websocket, run on a GLib main context of its own, iterated while the test waits."""

    def __init__(self, url, origin=None, auth=None, receive_buffer=None):
        """receive_buffer: the socket's SO_RCVBUF, set before it connects (a slow reader)."""
        self.context = GLib.MainContext.new()
        self.receive_buffer = receive_buffer
        self.messages = []  # (True for text, bytes)
        self.connection = None
        self.error = None
        self.closed = False
        self.context.push_thread_default()
        try:
            self.session = Soup.Session()
            self.message = Soup.Message.new("GET", url)
            if auth is not None:
                self.message.get_request_headers().append("Authorization", basic_header(*auth))
            if receive_buffer is not None:
                self.message.connect("network-event", self._network_event)
            self.session.websocket_connect_async(self.message, origin, None,
                                                 GLib.PRIORITY_DEFAULT, None, self._connected)
        finally:
            self.context.pop_thread_default()
        self.wait(lambda: self.connection is not None or self.error is not None, "the handshake")

    def _network_event(self, message, event, connection):
        if event == Gio.SocketClientEvent.CONNECTING:
            connection.get_socket().set_option(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                               self.receive_buffer)

    def _connected(self, session, result):
        try:
            self.connection = session.websocket_connect_finish(result)
        except GLib.Error as e:
            self.error = e.message
            return
        self.connection.set_max_incoming_payload_size(0)  # a key frame may pass libsoup's 128 KiB
        self.connection.connect("message", self._message)
        self.connection.connect("closed", self._closed)

    def _message(self, connection, kind, data):
        self.messages.append((kind == Soup.WebsocketDataType.TEXT, data.get_data()))

    def _closed(self, connection):
        self.closed = True

    def status(self):
        return int(self.message.get_status())

    def close_code(self):
        return self.connection.get_close_code(), self.connection.get_close_data()

    def wait(self, ready, what, timeout=WAIT):
        deadline = time.monotonic() + timeout
        # libsoup starts its own I/O on the thread-default context: this one, while it runs.
        self.context.push_thread_default()
        try:
            while not ready():
                if time.monotonic() > deadline:
                    raise AssertionError("websocket: no %s within %.0f s (%d messages, closed %s)"
                                         % (what, timeout, len(self.messages), self.closed))
                if not self.context.iteration(False):
                    time.sleep(0.005)
        finally:
            self.context.pop_thread_default()

    def close(self):
        if self.connection is not None and not self.closed:
            self.context.push_thread_default()
            self.connection.close(Soup.WebsocketCloseCode.NORMAL, None)
            self.context.pop_thread_default()
            self.wait(lambda: self.closed, "close")


def boxes(data):
    """The types of the top-level boxes of an MP4 piece; fails unless they fill it exactly."""
    types, at = [], 0
    while at < len(data):
        assert len(data) - at >= 8, "a box header cut short at %d of %d" % (at, len(data))
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        assert size >= 8 and at + size <= len(data), "box %r of %d bytes at %d of %d" % (
            kind, size, at, len(data))
        types.append(kind.decode("latin-1"))
        at += size
    return types


def frame_numbers(path, fmt=None, size=SIZE):
    """The frame number of every picture ffmpeg decodes from path (None: unreadable)."""
    width, height = size
    result = subprocess.run(
        [FFMPEG, "-v", "error"] + (["-f", fmt] if fmt else []) +
        # Every picture as it comes, in the file's own time base: in one of the frame rate, two
        # frames that arrived close together (a burst after a stall) would share a time.
        ["-i", str(path), "-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "rawvideo",
         "-pix_fmt", "gray", "-"],
        capture_output=True, timeout=WAIT)
    assert result.returncode == 0, "ffmpeg %s: %s" % (path, result.stderr.decode())
    assert result.stderr == b"", "ffmpeg %s: %s" % (path, result.stderr.decode())
    plane = width * height
    data = result.stdout
    assert len(data) % plane == 0
    return [read_frame_number(data[i:i + plane], width, height, width)
            for i in range(0, len(data), plane)]


def assert_consecutive(numbers, what):
    assert numbers and None not in numbers, "%s: unreadable pictures: %r" % (what, numbers)
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers))), \
        "%s: frame numbers not consecutive: %r" % (what, numbers)


def wait_for(ready, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not ready():
        assert time.monotonic() < deadline, "not %s within %.0f s" % (what, timeout)
        time.sleep(0.1)


def ws_url(g, camera):
    return "ws://127.0.0.1:%d/api/cameras/%s/mse" % (g.http_port, camera)


def streaming(camera):
    return camera["state"] == "streaming" and camera["fps"] > 0


@pytest.mark.parametrize("video,codec,sample_entry,config_box", [
    ("h264", "h264", "avc1", b"avcC"),
    ("h265", "h265", "hvc1", b"hvcC"),
])
def test_mse_sends_init_then_one_decodable_fragment_per_frame(servers, gateway, tmp_path, video,
                                                              codec, sample_entry, config_box):
    server = servers(transport="rp", video=video, size="%dx%d" % SIZE)
    g = gateway(config_yaml(camera_yaml("cam", server)))
    g.wait_camera("cam", streaming, "streaming")
    before = g.idle_resources()

    ws = WsClient(ws_url(g, "cam"))
    assert ws.error is None, ws.error
    ws.wait(lambda: len(ws.messages) >= FRAGMENTS + 2, "%d fragments" % FRAGMENTS)
    ws.close()

    is_text, first = ws.messages[0]
    assert is_text, "the first message is not text"
    description = json.loads(first)
    assert description["codec"] == codec
    assert (description["width"], description["height"]) == SIZE
    mime = re.fullmatch(r'video/mp4; codecs="(%s\.[0-9A-Za-z.]+)"' % sample_entry,
                        description["mime"])
    assert mime, description["mime"]

    binary = ws.messages[1:]
    assert all(not is_text for is_text, _ in binary)
    init = binary[0][1]
    assert boxes(init) == ["ftyp", "moov"]
    assert config_box in init, "no %r in the init segment" % config_box
    if codec == "h264":
        # avc1.PPCCLL: profile, compatibility and level, as the avcC in the moov has them.
        at = init.index(b"avcC") + 4
        assert mime.group(1).lower() == "avc1." + init[at + 1:at + 4].hex()
    for i, (_, fragment) in enumerate(binary[1:]):
        assert boxes(fragment) == ["moof", "mdat"], "message %d" % (i + 2)

    path = tmp_path / "mse.mp4"
    path.write_bytes(b"".join(data for _, data in binary))
    numbers = frame_numbers(path)
    assert len(numbers) == len(binary) - 1, "one picture per fragment"
    assert_consecutive(numbers, "MSE " + codec)

    # The viewer is counted while it watches, with its bytes; once gone, its pipeline, threads
    # and socket are too.
    sent = sum(len(data) for _, data in binary)
    camera = g.wait_camera("cam", lambda c: c["viewers"] == 0, "without viewers")
    assert camera["bytes_served"] >= sent
    g.log.wait_for(r"camera cam: MSE viewer 127\.0\.0\.1 left \(close code 1000\)")
    g.wait_resources_given_back(before)


def read_parts(response, boundary, count):
    """count parts of a multipart/x-mixed-replace body: their bodies."""
    parts = []
    while len(parts) < count:
        line = response.readline()
        assert line, "the body ended after %d parts" % len(parts)
        if line.strip() == b"":
            continue
        assert line.strip() == b"--" + boundary, line
        headers = {}
        while True:
            line = response.readline().strip()
            if not line:
                break
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        assert headers["content-type"] == "image/jpeg", headers
        parts.append(response.read(int(headers["content-length"])))
    return parts


def test_mjpeg_streams_each_jpeg_as_a_part(servers, gateway, tmp_path):
    server = servers(transport="rp", video="mjpeg", size="%dx%d" % SIZE)
    g = gateway(config_yaml(camera_yaml("cam", server)))
    g.wait_camera("cam", streaming, "streaming")
    before = g.idle_resources()

    connection = http.client.HTTPConnection("127.0.0.1", g.http_port, timeout=WAIT)
    connection.request("GET", "/api/cameras/cam/mjpeg")
    response = connection.getresponse()
    assert response.status == 200
    kind = response.getheader("Content-Type")
    boundary = re.fullmatch(r"multipart/x-mixed-replace; boundary=(\S+)", kind)
    assert boundary, kind
    parts = read_parts(response, boundary.group(1).encode(), PARTS)
    assert g.api("/api/cameras/cam")["viewers"] == 1
    response.close()
    connection.close()

    for i, part in enumerate(parts):
        assert part[:2] == b"\xff\xd8" and part[-2:] == b"\xff\xd9", "part %d is not a JPEG" % i
    path = tmp_path / "parts.mjpeg"
    path.write_bytes(b"".join(parts))
    numbers = frame_numbers(path, "mjpeg")
    assert len(numbers) == PARTS
    assert None not in numbers, numbers
    assert numbers == sorted(set(numbers)), "frame numbers do not advance: %r" % numbers

    camera = g.wait_camera("cam", lambda c: c["viewers"] == 0, "without viewers")
    assert camera["bytes_served"] >= sum(len(p) for p in parts)
    g.wait_resources_given_back(before)


def test_refusals(servers, gateway):
    h264 = servers(transport="rp", video="h264", size="160x120")
    jpeg = servers(transport="rp", video="mjpeg", size="160x120")
    g = gateway(config_yaml(camera_yaml("video", h264), camera_yaml("jpeg", jpeg)))
    for name in ("video", "jpeg"):
        g.wait_camera(name, streaming, "streaming")

    # (method, path, HTTP status, what the error says)
    http_cases = [
        ("GET", "/api/cameras/nope/mjpeg", 404, "no camera named"),
        ("GET", "/api/cameras/video/mjpeg", 415, "sends h264"),
        ("POST", "/api/cameras/jpeg/mjpeg", 405, "method not allowed"),
        ("GET", "/api/cameras/video/mse", 400, "websocket handshake"),
        ("POST", "/api/cameras/video/mse", 405, "method not allowed"),
    ]
    for method, path, status, error in http_cases:
        got, _, body = g.http(method, path)
        assert got == status, (method, path, got, body)
        assert error in json.loads(body)["error"], (method, path, body)
    assert g.http("HEAD", "/api/cameras/jpeg/mjpeg")[0] == 200

    # (camera, Origin, HTTP status refusing the handshake or None, close code once open)
    ws_cases = [
        ("nope", None, 404, None),
        ("video", "http://elsewhere.example", 403, None),
        ("jpeg", None, None, 4001),
    ]
    for camera, origin, status, code in ws_cases:
        ws = WsClient(ws_url(g, camera), origin=origin)
        if status is not None:
            assert ws.error is not None and ws.status() == status, (camera, ws.status())
            continue
        assert ws.error is None, (camera, ws.error)
        ws.wait(lambda: ws.closed, "close")
        got, reason = ws.close_code()
        assert got == code, (camera, got, reason)
        assert "/api/cameras/jpeg/mjpeg" in reason
    # A page of the gateway's own origin may open the socket.
    ws = WsClient(ws_url(g, "video"), origin="http://127.0.0.1:%d" % g.http_port)
    assert ws.error is None, ws.error
    ws.wait(lambda: len(ws.messages) >= 2, "the init segment")
    ws.close()


def test_new_caps_close_the_socket_and_stop_closes_every_viewer(servers, gateway):
    server = servers(transport="rp", video="h264", size="320x240")
    other = servers(transport="rp", video="h264", size="320x240")
    g = gateway(config_yaml(camera_yaml("cam", server), camera_yaml("other", other)))
    g.wait_camera("cam", streaming, "streaming")
    g.wait_camera("other", streaming, "streaming")
    changed = WsClient(ws_url(g, "cam"))
    stays = WsClient(ws_url(g, "other"))
    for ws in (changed, stays):
        ws.wait(lambda: len(ws.messages) >= 3, "a fragment")

    # The camera comes back with another size: the socket closes so that the page starts over.
    server.size = "160x120"
    server.restart()
    changed.wait(lambda: changed.closed, "close after the restart")
    assert changed.close_code() == (4000, "stream changed")
    again = WsClient(ws_url(g, "cam"))
    again.wait(lambda: len(again.messages) >= 1, "the description")
    assert json.loads(again.messages[0][1])["width"] == 160

    # Stopping the gateway closes the sockets still open, with 1001 (the clients answer the
    # closes as the gateway waits for them).
    g.process.send_signal(signal.SIGTERM)
    for ws in (stays, again):
        ws.wait(lambda: ws.closed, "close at the stop")
        assert ws.close_code()[0] == 1001, ws.close_code()
    assert g.process.wait(timeout=WAIT) == 0


def test_slow_browser_loses_whole_fragments_up_to_a_key_frame(servers, gateway, tmp_path):
    size = (1280, 720)
    server = servers(transport="rp", video="h264", size="%dx%d" % size, fps=50)
    g = gateway(config_yaml(camera_yaml("cam", server)))
    g.wait_camera("cam", streaming, "streaming")
    ws = WsClient(ws_url(g, "cam"), receive_buffer=4096)
    ws.wait(lambda: len(ws.messages) >= 3, "a fragment")

    # The browser reads nothing for a while: the gateway's socket fills and it drops fragments;
    # once the browser reads again, the stream resumes at a key frame.
    mark = g.log.count()
    g.log.wait_for(r"camera cam: MSE viewer .* is slow: fragments dropped up to a key frame",
                   start=mark)
    resumed = re.compile(r"camera cam: MSE viewer .* resumed at a key frame, \d+ fragments")
    ws.wait(lambda: any(resumed.search(line) for line in g.log.all()[mark:]), "resumption")
    count = len(ws.messages)
    ws.wait(lambda: len(ws.messages) >= count + 10, "fragments after the resumption")
    ws.close()

    path = tmp_path / "slow.mp4"
    path.write_bytes(b"".join(data for is_text, data in ws.messages if not is_text))
    numbers = frame_numbers(path, size=size)
    # Every picture decodes whole (ffmpeg said nothing): no fragment that needs a lost one.
    assert None not in numbers, numbers
    assert numbers == sorted(set(numbers)), numbers
    assert numbers[-1] - numbers[0] + 1 > len(numbers), "nothing was dropped: %r" % numbers


def test_websocket_upgrade_needs_the_credentials(servers, gateway):
    from test_access import USERS, WRONG, users_yaml
    server = servers(transport="rp", video="h264", size="160x120")
    g = gateway("rtsp_port: 0\nhttp_port: 0\n" + users_yaml() + "cameras:\n" +
                camera_yaml("cam", server))
    for auth in (None, (USERS[0][0], WRONG)):
        ws = WsClient(ws_url(g, "cam"), auth=auth)
        assert ws.error is not None and ws.status() == 401, (auth, ws.status())
        assert g.http("GET", "/api/cameras/cam/mjpeg", auth=auth)[0] == 401
    g.wait_camera("cam", streaming, "streaming", auth=USERS[0])
    ws = WsClient(ws_url(g, "cam"), auth=USERS[0])
    assert ws.error is None, ws.error
    ws.wait(lambda: len(ws.messages) >= 2, "the init segment")
    ws.close()


# --- Readers that stop reading, and the streams one peer may hold.

STALL_BOUND = 60.0  # seconds: a reader that reads nothing is let go well within this
MAX_STREAMS_PER_PEER = 8  # WebStreams::kMaxStreamsPerPeer


def raw_stream(g, kind, camera, receive_buffer=None, source="127.0.0.1"):
    """A plain socket that asks for camera's stream of kind ("mse": the websocket handshake;
    "mjpeg": the GET), from the address source: (socket, HTTP status, bytes after the headers).
    receive_buffer: SO_RCVBUF, set before connecting (a small window that fills at once)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(WAIT)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", g.http_port))
    path = "/api/cameras/%s/%s" % (camera, kind)
    request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (path, g.http_port)
    if kind == "mse":
        request += ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: %s\r\n" % base64.b64encode(os.urandom(16)).decode())
    sock.sendall((request + "\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        assert chunk, "%s: the connection ended before the answer's headers" % path
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return sock, status, rest


def read_at_least(sock, count, have=b""):
    """Reads until count bytes came (have counting); fails if the stream ends first."""
    got = len(have)
    while got < count:
        chunk = sock.recv(65536)
        assert chunk, "the stream ended after %d bytes" % got
        got += len(chunk)


def read_to_end(sock):
    """Reads sock to its end (EOF or a reset); fails if the end has not come within WAIT."""
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        raise AssertionError("the connection did not end within %.0f s" % WAIT)


def camera_viewers(g, camera):
    return g.api("/api/cameras/" + camera)["viewers"]


@pytest.mark.parametrize("kind,video", [("mse", "h264"), ("mjpeg", "mjpeg")])
def test_a_reader_that_stops_reading_is_let_go(servers, gateway, kind, video):
    # A picture large enough that a few frames fill the socket's buffers.
    server = servers(transport="rp", video=video, size="1280x720", fps=25)
    g = gateway(config_yaml(camera_yaml("cam", server)))
    g.wait_camera("cam", streaming, "streaming")
    before = g.idle_resources()[1]

    sock, status, rest = raw_stream(g, kind, "cam", receive_buffer=4096)
    assert status == (101 if kind == "mse" else 200)
    read_at_least(sock, 32 * 1024, rest)
    assert camera_viewers(g, "cam") == 1

    # The client keeps its socket open and reads nothing more: the gateway stops counting it,
    # then lets go of its connection on its own (its descriptor closed while the client still
    # has not read a byte).
    wait_for(lambda: camera_viewers(g, "cam") == 0, "without viewers", timeout=STALL_BOUND)
    wait_for(lambda: g.resources()[1] <= before, "back to %d descriptors" % before,
             timeout=STALL_BOUND)
    read_to_end(sock)
    sock.close()
    g.log.wait_for(r"camera cam: %s viewer 127\.0\.0\.1 (ended|closed) \(.*no video sent" %
                   ("MSE" if kind == "mse" else "MJPEG"))


class Drainer:
    """Reads and drops what comes on its sockets, on a thread of its own, so that the streams
    they carry never stall while a test holds them open."""

    def __init__(self):
        self._selector = selectors.DefaultSelector()
        self._lock = threading.Lock()
        self._sockets = []
        self._running = True
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def add(self, sock):
        sock.setblocking(False)
        with self._lock:
            self._sockets.append(sock)
            self._selector.register(sock, selectors.EVENT_READ)

    def remove(self, sock):
        """Closes sock (the client leaves)."""
        with self._lock:
            self._sockets.remove(sock)
            if sock in (key.fileobj for key in self._selector.get_map().values()):
                self._selector.unregister(sock)
        sock.close()

    def _run(self):
        while self._running:
            with self._lock:
                ready = self._selector.select(timeout=0) if self._selector.get_map() else []
                for key, _ in ready:
                    try:
                        ended = not key.fileobj.recv(65536)
                    except BlockingIOError:
                        ended = False
                    except OSError:
                        ended = True
                    if ended:  # no longer read: it would read as ready for ever
                        self._selector.unregister(key.fileobj)
            if not ready:
                time.sleep(0.01)

    def close(self):
        self._running = False
        self._thread.join()
        for sock in self._sockets:
            sock.close()
        self._selector.close()


@pytest.mark.parametrize("kind,video,opened", [("mse", "h264", 101), ("mjpeg", "mjpeg", 200)])
def test_one_address_holds_a_bounded_number_of_streams(servers, gateway, kind, video, opened):
    server = servers(transport="rp", video=video, size="160x120")
    g = gateway(config_yaml(camera_yaml("cam", server)))
    g.wait_camera("cam", streaming, "streaming")
    drainer = Drainer()
    try:
        held = []
        for _ in range(MAX_STREAMS_PER_PEER):
            sock, status, _ = raw_stream(g, kind, "cam")
            assert status == opened, status
            drainer.add(sock)
            held.append(sock)
        wait_for(lambda: camera_viewers(g, "cam") == MAX_STREAMS_PER_PEER,
                 "%d viewers" % MAX_STREAMS_PER_PEER)

        # One more from the same address is refused; another address still gets in.
        sock, status, _ = raw_stream(g, kind, "cam")
        assert status == 503, status
        sock.close()
        other, status, _ = raw_stream(g, kind, "cam", source="127.0.0.2")
        assert status == opened, status
        drainer.add(other)

        # Once one of the first ends, the address may open one again.
        drainer.remove(held.pop())
        wait_for(lambda: camera_viewers(g, "cam") == MAX_STREAMS_PER_PEER,
                 "one viewer fewer")
        again, status, _ = raw_stream(g, kind, "cam")
        assert status == opened, status
        drainer.add(again)
    finally:
        drainer.close()
    wait_for(lambda: camera_viewers(g, "cam") == 0, "without viewers")

"""Live view over WebRTC, signalled by WHEP: a webrtcbin client here offers as a WHEP player
would, the gateway answers, and the pattern's frame numbers come out of the client's decoder in
order; DELETE ends the viewer. The routes' errors, OPTIONS and CORS; every viewer ends, those
abandoned before they connect included, and gives back its threads and descriptors; the limits
on viewers; and the main loop serves other requests while an offer waits.

The client: GStreamer's webrtcbin from Python (python3-gi, gir1.2-gst-plugins-bad-1.0,
gir1.2-nice-0.1), depayloading and decoding what it receives to grey pictures."""

import collections
import ctypes
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

gi = pytest.importorskip("gi")
gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

from conftest import GATEWAY, WAIT, camera_yaml, config_yaml  # noqa: E402

Gst.init(None)

# The benchmark's reader of the pattern's frame number.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench",
                                "frame-probe"))
import frame_probe  # noqa: E402

# The gateway's bounds (WebRtcService.h), for the waits that must outlast them.
OFFER_WAIT = 6.0
CONNECT_WAIT = 15.0
MAX_VIEWERS = 32
MAX_PER_PEER = 8

# Not the payload type webrtcbin picks by itself (96): the answer must use the client's.
CLIENT_PT = 109
CLIENT_PROFILE = "42e01f"

SDP = "application/sdp"
FRAGMENT = "application/trickle-ice-sdpfrag"
LOCATION = re.compile(r"^/api/whep/([0-9a-f]{32})$")

_gobject = ctypes.CDLL("libgobject-2.0.so.0")
_gobject.g_object_ref.argtypes = [ctypes.c_void_p]
_gobject.g_object_ref.restype = ctypes.c_void_p
ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def _keep_reference(ice):
    """webrtcbin never sinks its ICE agent's floating reference; PyGObject, reading the
    property, takes that one as its own and lets go of it with the wrapper, which frees the
    agent under webrtcbin. One more reference puts the count right."""
    if ice.ref_count == 1:
        _gobject.g_object_ref(ctypes.pythonapi.PyCapsule_GetPointer(ice.__gpointer__, None))


def _wait_promise(promise, what):
    """The reply of a promise webrtcbin answers on its own thread."""
    result = promise.wait()
    assert result == Gst.PromiseResult.REPLIED, "%s: %s" % (what, result)
    return promise.get_reply()


def _parse_sdp(text):
    result, sdp = GstSdp.SDPMessage.new()
    assert result == GstSdp.SDPResult.OK
    assert GstSdp.sdp_message_parse_buffer(text.encode(), sdp) == GstSdp.SDPResult.OK
    return sdp


class Client:
    """A WHEP player's part: offers to receive H.264, plays what comes as grey pictures."""

    def __init__(self):
        self.pipeline = Gst.Pipeline.new("client")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.webrtc.set_property("latency", 0)
        self.pipeline.add(self.webrtc)
        # The gateway listens on 127.0.0.1 and answers with loopback candidates only: libnice
        # leaves loopback out unless told.
        ice = self.webrtc.get_property("ice-agent")
        _keep_reference(ice)
        agent = ice.get_property("agent")
        address = Nice.Address.new()
        address.set_from_string("127.0.0.1")
        agent.add_local_address(address)
        self.sink = None
        self._linked = threading.Event()
        self.webrtc.connect("pad-added", self._on_pad)
        self.pipeline.set_state(Gst.State.PLAYING)

    def _on_pad(self, _webrtc, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        branch = Gst.parse_bin_from_description(
            "rtph264depay ! avdec_h264 ! videoconvert ! video/x-raw,format=GRAY8 ! "
            "appsink name=pictures sync=false max-buffers=50 drop=true", True)
        self.pipeline.add(branch)
        branch.sync_state_with_parent()
        pad.link(branch.get_static_pad("sink"))
        self.sink = branch.get_by_name("pictures")
        self._linked.set()

    def offer(self):
        """The offer, with every ICE candidate of the client: recvonly H.264 video."""
        caps = Gst.Caps.from_string(
            "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=%d,"
            "packetization-mode=(string)1,profile-level-id=(string)%s,"
            "level-asymmetry-allowed=(string)1" % (CLIENT_PT, CLIENT_PROFILE))
        self.webrtc.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.RECVONLY,
                         caps)
        promise = Gst.Promise.new()
        self.webrtc.emit("create-offer", None, promise)
        # (the reply is kept while its offer is used: the offer is the reply's, not a copy)
        reply = _wait_promise(promise, "create-offer")
        offer = reply.get_value("offer")
        assert offer is not None, reply.to_string()
        promise = Gst.Promise.new()
        self.webrtc.emit("set-local-description", offer, promise)
        _wait_promise(promise, "set-local-description")
        deadline = time.monotonic() + WAIT
        while (self.webrtc.get_property("ice-gathering-state")
               != GstWebRTC.WebRTCICEGatheringState.COMPLETE):
            assert time.monotonic() < deadline, "the client's ICE gathering did not end"
            time.sleep(0.05)
        return self.webrtc.get_property("local-description").sdp.as_text()

    def accept(self, answer_text):
        answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER,
                                                        _parse_sdp(answer_text))
        promise = Gst.Promise.new()
        self.webrtc.emit("set-remote-description", answer, promise)
        reply = _wait_promise(promise, "set-remote-description")
        assert reply is None or not reply.has_field("error"), reply.to_string()

    def frame_numbers(self, count, timeout=WAIT):
        """The pattern's numbers of the next count readable pictures."""
        assert self._linked.wait(timeout), "no media from the gateway within %.0f s" % timeout
        numbers = []
        deadline = time.monotonic() + timeout
        while len(numbers) < count:
            left = deadline - time.monotonic()
            assert left > 0, "only %d readable pictures within %.0f s: %s" % (
                len(numbers), timeout, numbers)
            sample = self.sink.emit("try-pull-sample", int(min(left, 1.0) * Gst.SECOND))
            if sample is None:
                continue
            structure = sample.get_caps().get_structure(0)
            width, height = structure.get_value("width"), structure.get_value("height")
            buffer = sample.get_buffer()
            ok, info = buffer.map(Gst.MapFlags.READ)
            assert ok
            try:
                stride = len(info.data) // height  # GRAY8 rows, padded to 4 bytes
                number = frame_probe.read_frame_number(info.data, width, height, stride)
            finally:
                buffer.unmap(info)
            if number is not None:
                numbers.append(number)
        return numbers

    def close(self):
        self.pipeline.set_state(Gst.State.NULL)


@pytest.fixture
def clients():
    made = []

    def make():
        client = Client()
        made.append(client)
        return client

    yield make
    for client in made:
        client.close()


Answer = collections.namedtuple("Answer", "status headers body")


def request(g, method, path, body=None, headers=None, source="127.0.0.1"):
    """One request from the address source (any of 127.0.0.0/8: a peer of its own for the
    gateway's limits); the answer's header names in lower case."""
    connection = http.client.HTTPConnection("127.0.0.1", g.http_port, timeout=WAIT,
                                            source_address=(source, 0))
    try:
        connection.request(method, path, body=body.encode() if isinstance(body, str) else body,
                           headers=headers or {})
        response = connection.getresponse()
        return Answer(response.status, {k.lower(): v for k, v in response.getheaders()},
                      response.read())
    finally:
        connection.close()


def post_offer(g, camera, offer, headers=None, source="127.0.0.1"):
    return request(g, "POST", "/api/cameras/%s/whep" % camera, offer,
                   dict({"Content-Type": SDP}, **(headers or {})), source)


def created(answer):
    """The session's path of a 201 to an offer, after checking what a WHEP answer carries."""
    assert answer.status == 201, "offer: %d %s" % (answer.status, answer.body[:300])
    assert answer.headers["content-type"].startswith(SDP)
    assert LOCATION.match(answer.headers["location"]), answer.headers
    assert re.match(r'^"[0-9a-f]+"$', answer.headers["etag"]), answer.headers
    text = answer.body.decode()
    assert "a=candidate:" in text and "a=rtpmap:%d H264/90000" % CLIENT_PT in text, text
    return answer.headers["location"]


def error_of(answer):
    return json.loads(answer.body)["error"]


def without_candidates(offer):
    """An offer whose client can never be reached: nothing will ever connect to its viewer."""
    return "".join(line for line in offer.splitlines(True) if not line.startswith("a=candidate:"))


def count_lines(g, pattern, start=0):
    regex = re.compile(pattern)
    return sum(1 for line in g.log.all()[start:] if regex.search(line))


def wait_lines(g, pattern, count, start=0, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while count_lines(g, pattern, start) < count:
        assert time.monotonic() < deadline, "fewer than %d lines matching %r within %.0f s:\n%s" % (
            count, pattern, timeout, "\n".join(g.log.all()[-40:]))
        time.sleep(0.2)


def test_live_view_plays_the_pattern_and_ends_on_delete(servers, gateway, clients):
    server = servers(video="h264", size="320x240")
    g = gateway(config_yaml(camera_yaml("front", server)))
    g.wait_camera("front", lambda c: c["codec"] == "h264", "streaming H.264")
    client = clients()
    answer = post_offer(g, "front", client.offer())
    path = created(answer)
    # The answer takes the client's payload type and echoes its profile.
    assert "profile-level-id=%s" % CLIENT_PROFILE in answer.body.decode()
    client.accept(answer.body.decode())

    numbers = client.frame_numbers(25)
    assert numbers == sorted(numbers), numbers
    assert numbers[-1] - numbers[0] >= 10, numbers
    camera = g.wait_camera("front", lambda c: c["viewers"] == 1 and c["bytes_served"] > 0,
                           "watched over WebRTC")
    g.log.wait_for(r"camera front: WebRTC viewer [0-9a-f]{8} connected")

    # A trickled candidate (the client's own, again) is taken, with the ETag or without one.
    candidate = next(line for line in client.webrtc.get_property("local-description").sdp
                     .as_text().splitlines() if line.startswith("a=candidate:"))
    fragment = "m=video 9 UDP/TLS/RTP/SAVPF %d\r\na=mid:video0\r\n%s\r\n" % (CLIENT_PT, candidate)
    for etag in (answer.headers["etag"], None):
        headers = {"Content-Type": FRAGMENT}
        if etag:
            headers["If-Match"] = etag
        patched = request(g, "PATCH", path, fragment, headers)
        assert patched.status == 204, (etag, patched)

    status = request(g, "DELETE", path).status
    assert status == 200
    g.wait_camera("front", lambda c: c["viewers"] == 0, "without viewers after DELETE")
    g.log.wait_for(r"camera front: WebRTC viewer [0-9a-f]{8} ended \(ended by its viewer\)")
    after = g.api("/api/cameras/front")
    assert after["bytes_served"] >= camera["bytes_served"]  # the viewer's bytes stay counted
    for method in ("DELETE", "PATCH"):
        assert request(g, method, path, fragment, {"Content-Type": FRAGMENT}).status == 404
    # The camera kept its one NSS session throughout.
    assert server.sessions() == [1]


def _offer_variant(offer, old, new):
    assert old in offer, old
    return offer.replace(old, new)


# (what, how the offer is made from a good one, its Content-Type, status, words in the error)
BAD_OFFERS = [
    ("not SDP", lambda o: "hello", SDP, 400, "not SDP"),
    ("SDP without media", lambda o: "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", SDP,
     400, "m-lines"),
    ("the client only sends", lambda o: _offer_variant(o, "a=recvonly", "a=sendonly"), SDP, 400,
     "does not receive"),
    ("VP8 only", lambda o: o.replace("H264/90000", "VP8/90000"), SDP, 415, "no H.264"),
    ("packetization-mode=0 only",
     lambda o: _offer_variant(o, "packetization-mode=1", "packetization-mode=0"), SDP, 415,
     "packetization-mode=1"),
    ("no ICE credentials", lambda o: re.sub(r"a=ice-(ufrag|pwd):.*\r\n", "", o), SDP, 400,
     "offer refused"),
    ("a JSON body", lambda o: json.dumps({"sdp": o}), "application/json", 415, "application/sdp"),
    ("no Content-Type", lambda o: o, None, 415, "application/sdp"),
]


def test_route_errors(servers, gateway, clients):
    h264 = servers(video="h264", size="320x240")
    h265 = servers(video="h265", size="320x240")
    silent = servers(video="h264", size="320x240")
    silent.kill()  # nothing listens on its port: the camera never sends a frame
    g = gateway(config_yaml(camera_yaml("front", h264), camera_yaml("hevc", h265),
                            camera_yaml("silent", silent)))
    g.wait_camera("front", lambda c: c["codec"] == "h264", "streaming H.264")
    g.wait_camera("hevc", lambda c: c["codec"] == "h265", "streaming H.265")
    offer = clients().offer()

    for what, make, content_type, want, words in BAD_OFFERS:
        headers = {"Content-Type": content_type} if content_type else {}
        answer = request(g, "POST", "/api/cameras/front/whep", make(offer), headers)
        assert answer.status == want, "%s: %d %s" % (what, answer.status, answer.body[:300])
        assert words in error_of(answer), (what, answer.body)

    # (method, path, status, words in the error)
    for method, path, want, words in [
            ("POST", "/api/cameras/nobody/whep", 404, "no camera"),
            ("POST", "/api/cameras/hevc/whep", 415, "H.265"),
            ("POST", "/api/cameras/silent/whep", 503, "no frame"),
            ("GET", "/api/cameras/front/whep", 405, "not allowed"),
            ("POST", "/api/cameras/front/whep/more", 404, "no such path"),
            ("PATCH", "/api/whep/" + "0" * 32, 404, "no WHEP session"),
            ("DELETE", "/api/whep/" + "0" * 32, 404, "no WHEP session"),
            ("DELETE", "/api/whep/", 404, "no WHEP session"),
            ("GET", "/api/whep/" + "0" * 32, 405, "not allowed")]:
        answer = request(g, method, path, offer, {"Content-Type": SDP})
        assert answer.status == want, "%s %s: %d %s" % (method, path, answer.status, answer.body)
        assert words in error_of(answer), (method, path, answer.body)
        if want == 503:
            assert answer.headers.get("retry-after") == "1"
        if want == 405:
            assert "allow" in answer.headers
    # None of them left a viewer behind; one left open is for the gateway's stop to end (the
    # fixture checks its exit).
    assert g.api("/api/cameras/front")["viewers"] == 0
    created(post_offer(g, "front", offer))
    g.wait_camera("front", lambda c: c["viewers"] == 1, "counting the viewer left open")


def test_patch_refuses_what_is_not_a_candidate_of_this_session(servers, gateway, clients):
    server = servers(video="h264", size="320x240")
    g = gateway(config_yaml(camera_yaml("front", server)))
    g.wait_camera("front", lambda c: c["codec"] == "h264", "streaming H.264")
    offer = clients().offer()
    answer = post_offer(g, "front", offer)
    path = created(answer)
    etag = answer.headers["etag"]
    ufrag = re.search(r"a=ice-ufrag:(\S+)", offer).group(1)
    head = "m=video 9 UDP/TLS/RTP/SAVPF %d\r\na=mid:video0\r\n" % CLIENT_PT
    good = "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n"

    # (what, Content-Type, If-Match, body, status, words in the error)
    cases = [
        ("JSON", "application/json", etag, head + good, 415, FRAGMENT),
        ("If-Match: * (an ICE restart)", FRAGMENT, "*", head + good, 422, "restart"),
        ("another ICE session", FRAGMENT, '"0123456789abcdef"', head + good, 412, "If-Match"),
        ("other ICE credentials", FRAGMENT, etag,
         "a=ice-ufrag:x%s\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n" % ufrag + head + good, 422,
         "restart"),
        ("not SDP", FRAGMENT, etag, "hello", 400, "not a line"),
        ("a candidate before any m=", FRAGMENT, etag, good + head, 400, "before any m="),
        ("a cut candidate", FRAGMENT, etag, head + "a=candidate:1 1 UDP 2015363327\r\n", 400,
         "not an ICE candidate"),
        ("a port out of range", FRAGMENT, etag,
         head + good.replace("40000", "70000"), 400, "not an ICE candidate"),
        ("an unknown mid", FRAGMENT, etag, head.replace("video0", "nope") + good, 400,
         "names no m-line"),
        ("a control byte", FRAGMENT, etag, head + good.replace("host", "ho\x01st"), 400,
         "not a line"),
        ("too many at once", FRAGMENT, etag, head + good * 33, 400, "more than 32"),
    ]
    for what, content_type, if_match, body, want, words in cases:
        refused = request(g, "PATCH", path, body,
                          {"Content-Type": content_type, "If-Match": if_match})
        assert refused.status == want, "%s: %d %s" % (what, refused.status, refused.body)
        assert words in error_of(refused), (what, refused.body)
    # A session takes so many candidates in all, and then no more.
    for _ in range(2):
        taken = request(g, "PATCH", path, head + good * 32,
                        {"Content-Type": FRAGMENT, "If-Match": etag})
        assert taken.status == 204, taken
    refused = request(g, "PATCH", path, head + good, {"Content-Type": FRAGMENT})
    assert refused.status == 400 and "at most" in error_of(refused), refused
    # None of it ended the session.
    assert request(g, "DELETE", path).status == 200


ALLOWED = "http://viewer.example"
OTHER = "http://elsewhere.example"


def test_options_and_cors_for_the_listed_origins_only(servers, gateway, clients):
    server = servers(video="h264", size="320x240")
    config = config_yaml(camera_yaml("front", server)).replace(
        "cameras:", "cors_origins:\n  - %s\ncameras:" % ALLOWED)
    g = gateway(config)
    g.wait_camera("front", lambda c: c["codec"] == "h264", "streaming H.264")
    preflight = {"Access-Control-Request-Method": "POST",
                 "Access-Control-Request-Headers": "content-type"}
    # OPTIONS answers alike for any camera and ID: it needs no credentials, and tells nothing.
    for path, allow, accept in [
            ("/api/cameras/front/whep", "OPTIONS, POST", ("accept-post", SDP)),
            ("/api/cameras/nobody/whep", "OPTIONS, POST", ("accept-post", SDP)),
            ("/api/whep/" + "0" * 32, "OPTIONS, PATCH, DELETE", ("accept-patch", FRAGMENT))]:
        for origin in (ALLOWED, OTHER, None):
            headers = dict(preflight, Origin=origin) if origin else {}
            answer = request(g, "OPTIONS", path, headers=headers)
            assert answer.status == 204, (path, origin, answer)
            assert answer.headers["allow"] == allow
            assert answer.headers[accept[0]] == accept[1]
            if origin == ALLOWED:
                assert answer.headers["access-control-allow-origin"] == ALLOWED
                assert "POST" in answer.headers["access-control-allow-methods"]
                assert "Content-Type" in answer.headers["access-control-allow-headers"]
            else:
                assert "access-control-allow-origin" not in answer.headers, (origin, answer)

    offer = clients().offer()
    for origin in (ALLOWED, OTHER):
        answer = post_offer(g, "front", offer, {"Origin": origin})
        path = created(answer)
        if origin == ALLOWED:
            assert answer.headers["access-control-allow-origin"] == ALLOWED
            exposed = {h.strip() for h in
                       answer.headers["access-control-expose-headers"].split(",")}
            assert {"Location", "ETag"} <= exposed
        else:
            assert "access-control-allow-origin" not in answer.headers
        deleted = request(g, "DELETE", path, headers={"Origin": origin})
        assert deleted.status == 200
        assert ("access-control-allow-origin" in deleted.headers) == (origin == ALLOWED)
    # An error is readable by an allowed page too.
    refused = post_offer(g, "nobody", offer, {"Origin": ALLOWED})
    assert refused.status == 404 and refused.headers["access-control-allow-origin"] == ALLOWED


def test_a_gateway_without_cors_origins_allows_none(servers, gateway, clients, tmp_path):
    server = servers(video="h264", size="320x240")
    g = gateway(config_yaml(camera_yaml("front", server)))
    answer = request(g, "OPTIONS", "/api/cameras/front/whep",
                     headers={"Origin": ALLOWED, "Access-Control-Request-Method": "POST"})
    assert answer.status == 204 and "access-control-allow-origin" not in answer.headers

    # Each a configuration the reader refuses, naming the key.
    for origins in ("http://viewer.example/", "viewer.example", "ftp://viewer.example",
                    "http://viewer.example/path", "'*'"):
        path = tmp_path / "cors.yaml"
        path.write_text("rtsp_port: 0\nhttp_port: 0\ncors_origins:\n  - %s\ncameras: []\n"
                        % origins)
        result = subprocess.run([GATEWAY, "--check", str(path)], capture_output=True, text=True,
                                timeout=WAIT)
        assert result.returncode == 1, (origins, result.stdout, result.stderr)
        assert "cors_origins[0]" in result.stdout + result.stderr, (origins, result)


def test_abandoned_viewers_end_and_the_limits_hold(servers, gateway, clients):
    server = servers(video="h264", size="320x240")
    g = gateway(config_yaml(camera_yaml("front", server)))
    g.wait_camera("front", lambda c: c["codec"] == "h264", "streaming H.264")
    # Offers whose client never connects: 40 of them from five addresses, which the limits cut
    # to MAX_PER_PEER a peer and MAX_VIEWERS in all.
    offer = without_candidates(clients().offer())
    mark = g.log.count()
    answers = collections.defaultdict(list)
    for peer in range(1, 6):
        source = "127.0.0.%d" % peer
        for _ in range(MAX_PER_PEER):
            answers[source].append(post_offer(g, "front", offer, source=source))
        if peer == 1:
            beyond = post_offer(g, "front", offer, source=source)
            assert beyond.status == 503 and "from 127.0.0.1" in error_of(beyond), beyond
            assert beyond.headers["retry-after"] == "1"
    for peer in range(1, 5):
        for answer in answers["127.0.0.%d" % peer]:
            created(answer)
    for answer in answers["127.0.0.5"]:
        assert answer.status == 503 and "too many WebRTC viewers (32)" in error_of(answer)
    assert g.api("/api/cameras/front")["viewers"] == MAX_VIEWERS

    # Each ends once it has not connected within its bound, and none is counted after.
    wait_lines(g, r"WebRTC viewer [0-9a-f]{8} ended \(ICE did not connect within 15000 ms",
               MAX_VIEWERS, mark, timeout=WAIT + CONNECT_WAIT)
    g.wait_camera("front", lambda c: c["viewers"] == 0, "without the abandoned viewers")
    assert count_lines(g, r"WebRTC viewer [0-9a-f]{8} starts", mark) == MAX_VIEWERS

    # And a new viewer plays.
    client = clients()
    answer = post_offer(g, "front", client.offer())
    created(answer)
    client.accept(answer.body.decode())
    numbers = client.frame_numbers(10)
    assert numbers == sorted(numbers), numbers


def _post_in_background(g, offer, done):
    """POSTs offer on a thread of its own; appends ("post", answer) to done when answered, or
    ("post", the error) when the connection ended without an answer."""
    def run():
        try:
            done.append(("post", post_offer(g, "front", offer)))
        except (OSError, http.client.HTTPException) as error:
            done.append(("post", error))
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def test_the_main_loop_serves_others_while_an_offer_waits(servers, gateway, clients):
    # A key frame every 10 s: the answer does not wait for one, the pictures start at the next.
    server = servers(video="h264", size="320x240", fps=25, gop=250)
    g = gateway(config_yaml(camera_yaml("front", server, timeout_ms=60000)))
    g.wait_camera("front", lambda c: c["codec"] == "h264", "streaming H.264")
    watcher = clients()
    answer = post_offer(g, "front", watcher.offer())
    created(answer)
    watcher.accept(answer.body.decode())
    assert len(watcher.frame_numbers(5)) == 5

    # The camera's server stops dead: no frame can come, so an offer waits its whole bound.
    os.kill(server.process.pid, signal.SIGSTOP)
    try:
        g.wait_camera("front", lambda c: c["stats"]["ms-since-last-frame"] >= 1000,
                      "silent for a second")
        # (no candidates: ICE, failing for want of a client that answers, would end it first)
        offer = without_candidates(clients().offer())
        done = []
        mark = g.log.count()
        thread = _post_in_background(g, offer, done)
        g.log.wait_for(r"WebRTC viewer [0-9a-f]{8} starts", mark)
        cameras = request(g, "GET", "/api/cameras")
        done.append(("get", cameras))
        thread.join(WAIT)
        assert [what for what, _ in done] == ["get", "post"], done
        assert cameras.status == 200
        refused = done[1][1]
        assert refused.status == 503 and refused.headers["retry-after"] == "1", refused
        assert "no frame from the camera within 6000 ms" in error_of(refused)

        # A client that leaves while its offer waits leaves nothing behind.
        mark = g.log.count()
        body = offer.encode()
        with socket.create_connection(("127.0.0.1", g.http_port), timeout=WAIT) as gone:
            gone.sendall(b"POST /api/cameras/front/whep HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))
            g.log.wait_for(r"WebRTC viewer [0-9a-f]{8} starts", mark)
        g.log.wait_for(r"WebRTC viewer [0-9a-f]{8} ended \(no frame from the camera", mark,
                       timeout=WAIT + OFFER_WAIT)
        g.wait_camera("front", lambda c: c["viewers"] == 1, "with the watcher only")

        # A gateway that stops with an offer waiting ends its viewer, and its client is not
        # left waiting (the fixture checks the exit).
        done = []
        mark = g.log.count()
        thread = _post_in_background(g, offer, done)
        g.log.wait_for(r"WebRTC viewer [0-9a-f]{8} starts", mark)
        g.stop()
        thread.join(WAIT)
        assert done, "the waiting offer's client was left waiting"
        g.log.wait_for(r"WebRTC viewer [0-9a-f]{8} ended \(the gateway stops\)", mark)
    finally:
        os.kill(server.process.pid, signal.SIGCONT)


def test_ended_viewers_give_back_their_threads_and_descriptors(servers, gateway, clients):
    server = servers(video="h264", size="320x240")
    g = gateway(config_yaml(camera_yaml("front", server)))
    g.wait_camera("front", lambda c: c["codec"] == "h264", "streaming H.264")
    ended = r"WebRTC viewer [0-9a-f]{8} ended"

    def play_and_delete(source="127.0.0.1"):
        client = clients()
        answer = post_offer(g, "front", client.offer(), source=source)
        path = created(answer)
        client.accept(answer.body.decode())
        assert len(client.frame_numbers(3)) == 3
        assert request(g, "DELETE", path, source=source).status == 200
        client.close()

    # A first viewer makes what the process keeps for its life (GStreamer's and libnice's
    # threads and descriptors made once); the figure to hold the gateway to is taken after it.
    mark = g.log.count()
    play_and_delete()
    wait_lines(g, ended, 1, mark)
    before = g.idle_resources()

    # Viewers abandoned before they connect (they end on their bound), from peers of their own
    # within the limits, and viewers played and deleted one after another while those wait.
    viewers = 20
    mark = g.log.count()
    offer = without_candidates(clients().offer())
    for i in range(viewers):
        source = "127.0.0.%d" % (2 + i // MAX_PER_PEER)
        created(post_offer(g, "front", offer, source=source))
    for _ in range(viewers):
        play_and_delete()
    wait_lines(g, ended, 2 * viewers, mark, timeout=WAIT + CONNECT_WAIT)
    assert count_lines(g, r"ended \(ICE did not connect within 15000 ms", mark) == viewers
    g.wait_camera("front", lambda c: c["viewers"] == 0, "without viewers")

    # Every viewer's pipeline, webrtcbin and ICE agent are gone: their threads and sockets too.
    g.wait_resources_given_back(before)
    play_and_delete()

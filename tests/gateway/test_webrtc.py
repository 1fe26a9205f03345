"""Live view over WebRTC: the gateway offers, a webrtcbin peer here answers as a browser would,
and the pattern's frame numbers come out of its decoder in order; the signalling routes' errors;
DELETE ends the viewer and the camera's viewer count goes back down.

The peer: GStreamer's webrtcbin from Python (python3-gi, gir1.2-gst-plugins-bad-1.0,
gir1.2-nice-0.1), depayloading and decoding what it receives to grey pictures."""

import ctypes
import json
import os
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

from conftest import WAIT, camera_yaml, config_yaml  # noqa: E402

Gst.init(None)

# The benchmark's reader of the pattern's frame number.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench",
                                "frame-probe"))
import frame_probe  # noqa: E402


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


class Peer:
    """A browser's part: answers an offer, plays what comes as grey pictures."""

    def __init__(self):
        self.pipeline = Gst.Pipeline.new("peer")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.webrtc.set_property("latency", 0)
        self.pipeline.add(self.webrtc)
        # The gateway listens on 127.0.0.1 and offers loopback candidates only: libnice leaves
        # loopback out unless told.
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

    def answer(self, offer_text):
        """The answer, with every ICE candidate of the peer, to the gateway's offer."""
        result, sdp = GstSdp.SDPMessage.new()
        assert result == GstSdp.SDPResult.OK
        result = GstSdp.sdp_message_parse_buffer(offer_text.encode(), sdp)
        assert result == GstSdp.SDPResult.OK
        offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, sdp)
        promise = Gst.Promise.new()
        self.webrtc.emit("set-remote-description", offer, promise)
        reply = _wait_promise(promise, "set-remote-description")
        assert reply is None or not reply.has_field("error"), reply.to_string()
        promise = Gst.Promise.new()
        self.webrtc.emit("create-answer", None, promise)
        reply = _wait_promise(promise, "create-answer")
        answer = reply.get_value("answer")
        assert answer is not None, reply.to_string()
        promise = Gst.Promise.new()
        self.webrtc.emit("set-local-description", answer, promise)
        _wait_promise(promise, "set-local-description")
        deadline = time.monotonic() + WAIT
        while (self.webrtc.get_property("ice-gathering-state")
               != GstWebRTC.WebRTCICEGatheringState.COMPLETE):
            assert time.monotonic() < deadline, "the peer's ICE gathering did not end"
            time.sleep(0.05)
        return self.webrtc.get_property("local-description").sdp.as_text()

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
def peers():
    made = []

    def make():
        peer = Peer()
        made.append(peer)
        return peer

    yield make
    for peer in made:
        peer.close()


def _offer(g, camera):
    status, headers, body = g.http("POST", "/api/cameras/%s/webrtc" % camera)
    assert status == 201, "offer: %d %s" % (status, body[:300])
    assert headers.get("Content-Type", "").startswith("application/json")
    offer = json.loads(body)
    assert len(offer["session"]) == 32 and int(offer["session"], 16) >= 0
    assert "a=candidate:" in offer["sdp"] and "H264/90000" in offer["sdp"]
    return offer


# An SDP that parses, has a media and that webrtcbin refuses as the answer (no ICE credentials,
# no DTLS fingerprint).
_REFUSED_ANSWER = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                   "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\n"
                   "a=rtpmap:96 H264/90000\r\n")
# (body of POST /api/webrtc/ID, what the answer must not be) -> 400 each
BAD_ANSWERS = [
    (b"not json", "not JSON"),
    ({"answer": "v=0"}, "no sdp field"),
    ({"sdp": 5}, "sdp not a string"),
    ({"sdp": "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"}, "SDP without media"),
    ({"sdp": _REFUSED_ANSWER}, "refused by webrtcbin"),
]


def test_live_view_plays_the_pattern_and_ends_on_delete(servers, gateway, peers):
    server = servers(video="h264", size="320x240")
    g = gateway(config_yaml(camera_yaml("front", server)))
    g.log.wait_for(r"camera front: streaming")
    g.wait_camera("front", lambda c: c["codec"] == "h264", "streaming H.264")
    offer = _offer(g, "front")
    path = "/api/webrtc/" + offer["session"]

    # Answers that are no answer are refused, and the session stays for a good one.
    for body, what in BAD_ANSWERS:
        status, _, text = g.http("POST", path, body=body)
        assert status == 400, "%s: %d %s" % (what, status, text[:300])
        assert "error" in json.loads(text), what

    peer = peers()
    status, _, text = g.http("POST", path, body={"sdp": peer.answer(offer["sdp"])})
    assert status == 204, "answer: %d %s" % (status, text[:300])
    status, _, _ = g.http("POST", path, body={"sdp": "v=0"})
    assert status == 409  # one answer a session

    numbers = peer.frame_numbers(25)
    assert numbers == sorted(numbers), numbers
    assert numbers[-1] - numbers[0] >= 10, numbers
    camera = g.wait_camera("front", lambda c: c["viewers"] == 1 and c["bytes_served"] > 0,
                           "watched over WebRTC")
    g.log.wait_for(r"camera front: WebRTC viewer [0-9a-f]{8} connected")

    status, _, _ = g.http("DELETE", path)
    assert status == 204
    g.wait_camera("front", lambda c: c["viewers"] == 0, "without viewers after DELETE")
    g.log.wait_for(r"camera front: WebRTC viewer [0-9a-f]{8} ended \(ended by its viewer\)")
    after = g.api("/api/cameras/front")
    assert after["bytes_served"] >= camera["bytes_served"]  # the viewer's bytes stay counted
    for method, body in (("DELETE", None), ("POST", {"sdp": "v=0"})):
        status, _, _ = g.http(method, path, body=body)
        assert status == 404, method
    # The camera kept its one NSS session throughout.
    assert server.sessions() == [1]


# (method, path, status, words in the error)
ROUTE_ERRORS = [
    ("POST", "/api/cameras/nobody/webrtc", 404, "no camera"),
    ("POST", "/api/cameras/hevc/webrtc", 415, "H.265"),
    ("POST", "/api/cameras/silent/webrtc", 503, "no frame"),
    ("GET", "/api/cameras/front/webrtc", 405, "not allowed"),
    ("POST", "/api/cameras/front/webrtc/more", 404, "no such path"),
    ("POST", "/api/webrtc/" + "0" * 32, 404, "no WebRTC session"),
    ("DELETE", "/api/webrtc/" + "0" * 32, 404, "no WebRTC session"),
    ("DELETE", "/api/webrtc/", 404, "no WebRTC session"),
    ("GET", "/api/webrtc/" + "0" * 32, 405, "not allowed"),
]


def test_route_errors(servers, gateway):
    h264 = servers(video="h264", size="320x240")
    h265 = servers(video="h265", size="320x240")
    silent = servers(video="h264", size="320x240")
    silent.kill()  # nothing listens on its port: the camera never sends a frame
    g = gateway(config_yaml(camera_yaml("front", h264), camera_yaml("hevc", h265),
                            camera_yaml("silent", silent)))
    g.wait_camera("front", lambda c: c["codec"] == "h264", "streaming H.264")
    g.wait_camera("hevc", lambda c: c["codec"] == "h265", "streaming H.265")
    for method, path, want, words in ROUTE_ERRORS:
        body = {"sdp": "v=0"} if method == "POST" and path.startswith("/api/webrtc/") else None
        status, headers, text = g.http(method, path, body=body)
        assert status == want, "%s %s: %d %s" % (method, path, status, text[:300])
        assert words in json.loads(text)["error"], (method, path, text)
    # An offer nobody answers is a viewer until the gateway gives up on it (15 s); another one
    # is left for the gateway's stop, which must end it cleanly (the fixture checks the exit).
    mark = g.log.count()
    first = _offer(g, "front")
    g.wait_camera("front", lambda c: c["viewers"] == 1, "counting the offered viewer")
    second = _offer(g, "front")
    assert first["session"] != second["session"]
    g.log.wait_for(r"camera front: WebRTC viewer %s ended \(no answer within" % first["session"][:8],
                   mark, timeout=WAIT + 15)
    g.wait_camera("front", lambda c: c["viewers"] == 1, "counting the viewer left")
    status, _, _ = g.http("POST", "/api/webrtc/" + first["session"], body={"sdp": "v=0"})
    assert status == 404

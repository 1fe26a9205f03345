"""The HTTP API of a running gateway: the cameras as they stream, the snapshots of their latest
key frames, and recording switched on and off from the API into segments on disk."""

import json
import os
import socket
import subprocess
import time

from conftest import FFMPEG, FFPROBE, WAIT, camera_yaml, config_yaml

# (camera name, nss-server transport, codec, picture size): each camera with a server of its own
CAMERAS = [
    ("front", "udp", "h264", "320x240"),
    ("yard", "tcp", "h265", "352x288"),
]

# Every field of a camera object, with its type.
FIELDS = {
    "name": str, "state": str, "reason": str, "rtsp_url": str, "codec": str, "width": int,
    "height": int, "fps": (int, float), "bitrate": (int, float), "reconnects": int,
    "viewers": int, "bytes_served": int, "recording": bool, "bytes_recorded": int,
    "segments": int, "stats": dict,
}

SEGMENT_SECONDS = 2


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def descriptor_targets(pid):
    """What each open descriptor is, for a failure's message."""
    targets = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            targets.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    return sorted(targets)


def streaming(camera):
    return camera["state"] == "streaming" and camera["fps"] > 0


def start(servers, gateway, tmp_path, cameras=CAMERAS):
    cams = {name: (servers(transport=t, video=v, size=s), v, s) for name, t, v, s in cameras}
    # A generous silence limit: these tests count reconnects as faults, and on a loaded machine
    # a camera's first frame can be seconds in coming.
    text = config_yaml(*(camera_yaml(name, server, timeout_ms=30000)
                         for name, (server, _, _) in cams.items()))
    text += "recording:\n  folder: %s\n  segment_seconds: %d\n" % (tmp_path / "rec",
                                                                    SEGMENT_SECONDS)
    return cams, gateway(text)


def probe(path, *args):
    result = subprocess.run([FFPROBE, "-v", "error", "-of", "json", *args, str(path)],
                            capture_output=True, timeout=WAIT)
    assert result.returncode == 0, "ffprobe %s: %s" % (path, result.stderr.decode())
    return json.loads(result.stdout)


def test_cameras_listed_as_they_stream(servers, gateway, tmp_path):
    cams, g = start(servers, gateway, tmp_path)
    for name in cams:
        g.wait_camera(name, streaming, "streaming")
    listed = g.api("/api/cameras")
    assert [c["name"] for c in listed] == [name for name, _, _, _ in CAMERAS]
    for camera in listed:
        _, video, size = cams[camera["name"]]
        for field, kind in FIELDS.items():
            assert isinstance(camera.get(field), kind), (field, camera)
        width, height = (int(n) for n in size.split("x"))
        assert (camera["codec"], camera["width"], camera["height"]) == (video, width, height)
        assert camera["rtsp_url"] == g.url(camera["name"])
        assert camera["state"] == "streaming" and camera["reason"] == ""
        assert camera["reconnects"] == 0 and not camera["recording"]
        assert camera["bitrate"] > 0
        assert camera["stats"]["frames-received"] > 0
        assert camera["stats"]["receive-state"] == 1  # running
        # One camera by its name answers the same object (its figures a little later).
        one = g.api("/api/cameras/" + camera["name"])
        assert one.keys() == camera.keys() and one["codec"] == camera["codec"]
        assert one["stats"]["frames-received"] >= camera["stats"]["frames-received"]

    # Names that are not cameras, on every route under a camera.
    for method, path, body in [
            ("GET", "/api/cameras/nobody", None),
            ("GET", "/api/cameras/nobody/snapshot.jpg", None),
            ("POST", "/api/cameras/nobody/recording", {"on": True}),
            ("GET", "/api/cameras/front/nothing", None),
            ("GET", "/api/camera", None)]:
        status, headers, answer = g.http(method, path, body)
        assert status == 404, (method, path, status, answer)
        assert headers["Content-Type"].startswith("application/json")
        assert "error" in json.loads(answer)


def test_snapshot_is_a_jpeg_of_the_camera(servers, gateway, tmp_path):
    # A JPEG camera's snapshot is its latest picture as it came.
    cams, g = start(servers, gateway, tmp_path, CAMERAS + [("gate", "rp", "mjpeg", "320x240")])
    for name, (_, _, size) in cams.items():
        g.wait_camera(name, streaming, "streaming")
        status, headers, jpeg = g.http("GET", "/api/cameras/%s/snapshot.jpg" % name)
        assert status == 200, (name, status, jpeg[:200])
        assert headers["Content-Type"] == "image/jpeg"
        assert jpeg[:2] == b"\xff\xd8" and jpeg[-2:] == b"\xff\xd9", name  # SOI ... EOI
        picture = tmp_path / ("%s.jpg" % name)
        picture.write_bytes(jpeg)
        stream = probe(picture, "-show_entries", "stream=codec_name,width,height")["streams"][0]
        assert "%dx%d" % (stream["width"], stream["height"]) == size, (name, stream)
        assert stream["codec_name"] == "mjpeg"


def test_no_snapshot_before_the_first_key_frame(servers, gateway):
    silent = servers(transport="udp", video="h264")
    silent.kill()  # nothing answers there: the camera never streams
    g = gateway(config_yaml(camera_yaml("dark", silent, timeout_ms=1000)))
    status, headers, body = g.http("GET", "/api/cameras/dark/snapshot.jpg")
    assert status == 503, (status, body)
    assert headers.get("Retry-After") == "1"
    assert "key frame" in json.loads(body)["error"]
    assert g.api("/api/cameras/dark")["state"] in ("connecting", "retrying")


def test_viewers_and_bytes_served(servers, gateway, tmp_path):
    cams, g = start(servers, gateway, tmp_path)
    g.wait_camera("front", streaming, "streaming")
    _, descriptors = g.idle_resources()
    mark = g.log.count()
    # An RTSP viewer that watches until it is killed: its connection goes without a TEARDOWN.
    viewer = subprocess.Popen([FFMPEG, "-v", "error", "-rtsp_transport", "tcp", "-i",
                               g.url("front"), "-f", "null", "-"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        watched = g.wait_camera("front", lambda c: c["viewers"] == 1 and c["bytes_served"] > 0,
                                "watched")
        g.wait_camera("front", lambda c: c["bytes_served"] > watched["bytes_served"],
                      "serving more")
        assert g.api("/api/cameras/yard")["viewers"] == 0
    finally:
        viewer.kill()
        viewer.wait()
    g.wait_camera("front", lambda c: c["viewers"] == 0, "left by its viewer")
    # Without a TEARDOWN too, the media it watched ends and lets go of the camera's feed.
    g.log.wait_for(r"camera front: RTSP media ended", mark)
    gone = g.api("/api/cameras/front")
    frames = gone["stats"]["frames-received"]
    later = g.wait_camera("front", lambda c: c["stats"]["frames-received"] > frames + 25,
                          "streaming on")
    assert later["bytes_served"] == gone["bytes_served"]
    # The viewer's connection and its media's sockets are given back.
    deadline = time.monotonic() + WAIT
    while open_descriptors(g.process.pid) > descriptors:
        assert time.monotonic() < deadline, "descriptors %d before the viewer, %d after" % (
            descriptors, open_descriptors(g.process.pid))
        time.sleep(0.2)


def segments_of(folder):
    return sorted(folder.glob("*.mp4")) if folder.is_dir() else []


def test_recording_switched_from_the_api(servers, gateway, tmp_path):
    _, g = start(servers, gateway, tmp_path)
    name = "front"
    folder = tmp_path / "rec" / name
    g.wait_camera(name, streaming, "streaming")
    assert segments_of(folder) == []

    status, _, body = g.http("POST", "/api/cameras/%s/recording" % name, {"on": True})
    assert status == 200, body
    assert json.loads(body)["recording"] is True
    # Two segments finished and a third begun: the recorder cuts them at segment_seconds.
    on = g.wait_camera(name, lambda c: c["segments"] >= 3, "three segments in",
                       timeout=WAIT + 3 * SEGMENT_SECONDS)
    assert len(segments_of(folder)) >= 3, list(folder.iterdir())
    later = g.wait_camera(name, lambda c: c["bytes_recorded"] > on["bytes_recorded"],
                          "recording more bytes")
    assert later["segments"] >= on["segments"] and later["recording"] is True

    status, _, body = g.http("POST", "/api/cameras/%s/recording" % name, {"on": False})
    assert status == 200, body
    off = json.loads(body)
    assert off["recording"] is False and off["segments"] >= later["segments"]
    files = segments_of(folder)
    # Counted once the last segment is closed: every file, every byte handed to them.
    sizes = [f.stat().st_size for f in files]
    print("segments %d, bytes_recorded %d, file bytes %d" % (off["segments"],
                                                             off["bytes_recorded"], sum(sizes)))
    assert len(files) == off["segments"], ([f.name for f in files], off)
    assert off["bytes_recorded"] >= sum(sizes)  # the muxer's header rewrites count as well
    # The camera streams on for longer than two segments would take: nothing more is written.
    frames = off["stats"]["frames-received"]
    after = g.wait_camera(
        name, lambda c: c["stats"]["frames-received"] > frames + 25 * 2 * SEGMENT_SECONDS + 25,
        "streaming on")
    assert segments_of(folder) == files
    assert [f.stat().st_size for f in files] == [f.stat().st_size for f in segments_of(folder)]
    assert (after["segments"], after["bytes_recorded"]) == (off["segments"],
                                                            off["bytes_recorded"])

    # Every segment, the last one finished by the switch as well, plays and opens with a key
    # frame of the camera's picture.
    for segment in files:
        info = probe(segment, "-show_entries", "stream=codec_name,width,height:format=duration")
        assert (info["streams"][0]["codec_name"], info["streams"][0]["width"],
                info["streams"][0]["height"]) == ("h264", 320, 240), segment
        assert float(info["format"]["duration"]) > 0, segment
        first = probe(segment, "-select_streams", "v", "-read_intervals", "%+#1",
                      "-show_entries", "frame=key_frame,pict_type")["frames"][0]
        assert first["key_frame"] == 1 and first["pict_type"] == "I", (segment, first)


def test_requests_leave_no_descriptor_behind(gateway):
    # Each request on a connection of its own that the client closes after the answer, as curl
    # and most dashboards do; then connections that send nothing or half a request.
    g = gateway(config_yaml() + "  []\n")
    pid = g.process.pid

    def one_round():
        assert g.http("GET", "/api/cameras")[0] == 200
        assert g.http("GET", "/metrics")[0] == 200
        assert g.http("POST", "/api/cameras/none/recording", {"on": True})[0] == 404
        for request in (b"", b"GET /api/cam", b"POST /api/cameras/x/recording HTTP/1.1\r\n"):
            with socket.create_connection(("127.0.0.1", g.http_port), timeout=WAIT) as peer:
                peer.sendall(request)

    # What the process makes once, the first time it serves such requests (GLib's and the work
    # queue's own), is in the figure the rest is held to.
    one_round()
    before = g.idle_resources()[1]
    for _ in range(40):
        one_round()
    # Each one is let go as the gateway reads its end.
    deadline = time.monotonic() + WAIT
    while open_descriptors(pid) > before:
        assert time.monotonic() < deadline, "descriptors %d before, %d after 240 connections: %r" % (
            before, open_descriptors(pid), descriptor_targets(pid))
        time.sleep(0.2)


def test_recording_carries_on_across_a_reconnect(servers, gateway, tmp_path):
    cams, g = start(servers, gateway, tmp_path)
    name = "yard"  # H.265 over TCP
    server = cams[name][0]
    folder = tmp_path / "rec" / name
    g.wait_camera(name, streaming, "streaming")
    assert g.http("POST", "/api/cameras/%s/recording" % name, {"on": True})[0] == 200
    g.wait_camera(name, lambda c: c["bytes_recorded"] > 0, "recording")

    server.restart()  # the camera reboots: the session ends and a new one begins
    back = g.wait_camera(name, lambda c: c["reconnects"] >= 1 and streaming(c), "back")
    assert back["recording"] is True
    # The next segments come from the new session.
    g.wait_camera(name, lambda c: c["segments"] >= back["segments"] + 2, "recording on",
                  timeout=WAIT + 2 * SEGMENT_SECONDS)
    status, _, body = g.http("POST", "/api/cameras/%s/recording" % name, {"on": False})
    assert status == 200, body
    files = segments_of(folder)
    assert len(files) == json.loads(body)["segments"] >= 3
    for segment in files:
        info = probe(segment, "-show_entries", "stream=codec_name,width,height:format=duration")
        assert (info["streams"][0]["codec_name"], info["streams"][0]["width"],
                info["streams"][0]["height"]) == ("hevc", 352, 288), segment
        first = probe(segment, "-select_streams", "v", "-read_intervals", "%+#1",
                      "-show_entries", "frame=key_frame")["frames"][0]
        assert first["key_frame"] == 1, (segment, first)

"""Each camera re-served as RTSP: by its codec and size, to several viewers at once over UDP and
TCP on one NSS session, and a clean refusal while a camera has sent nothing."""

import subprocess
import time

from conftest import FFMPEG, GST_LAUNCH, WAIT, camera_yaml, config_yaml, ffprobe

# (nss-server transport, codec, picture size, the codec's name in ffprobe, audio bytes a frame)
CODECS = [
    ("udp", "h264", "320x240", "h264", 0),
    ("tcp", "h265", "352x288", "hevc", 0),
    # With audio: the camera's audio pad must not hold up its video.
    ("rp", "mjpeg", "320x240", "mjpeg", 160),
]


def test_each_camera_by_its_codec_and_size(servers, gateway):
    cams = [(servers(transport=t, video=v, size=s, audio_bytes=a), v, s, probe)
            for t, v, s, probe, a in CODECS]
    g = gateway(config_yaml(*(camera_yaml("cam-" + v, server) for server, v, _, _ in cams)))
    for server, video, size, probe in cams:
        g.log.wait_for(r"camera cam-%s: streaming \(%s %s" % (video, video, size))
        width, height = (int(n) for n in size.split("x"))
        assert ffprobe(g.url("cam-" + video)) == (probe, width, height)
    for server, video, _, _ in cams:
        assert len(server.sessions()) == 1, video


def test_viewers_at_once_share_one_session(servers, gateway):
    server = servers(transport="udp", video="h264", size="320x240")
    g = gateway(config_yaml(camera_yaml("front", server)))
    mark, _ = g.log.wait_for(r"camera front: streaming")
    frames = 100  # four seconds at 25 frames a second: long enough to overlap
    url = g.url("front")
    viewers = [
        subprocess.Popen([FFMPEG, "-v", "error", "-rtsp_transport", transport, "-i", url,
                          "-frames:v", str(frames), "-f", "null", "-"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for transport in ("udp", "tcp")]
    viewers.append(subprocess.Popen(
        [GST_LAUNCH, "-q", "rtspsrc", "location=" + url, "protocols=udp", "latency=0", "!",
         "rtph264depay", "!", "h264parse", "!", "identity", "eos-after=%d" % frames, "!",
         "fakesink"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    # Each viewer counts while it plays (they may finish before the last one starts).
    for _ in viewers:
        mark, _ = g.log.wait_for(r"camera front: viewers \d", mark + 1)
    for viewer in viewers:
        _, err = viewer.communicate(timeout=WAIT)
        assert viewer.returncode == 0, "%s: %s" % (viewer.args[0], err.decode())
    # The viewers never reached the camera: one NSS session served them all.
    assert server.sessions() == [1]
    assert not [line for line in g.log.all() if "front: retrying" in line]
    g.log.wait_for(r"camera front: viewers 0", mark)  # all three gone
    # The one shared media let go of the camera's feed with its last viewer.
    g.log.wait_for(r"camera front: RTSP media ended", mark)
    assert len([line for line in g.log.all() if "front: RTSP media started" in line]) == 1


def test_viewer_before_the_first_frame_is_refused_cleanly(servers, gateway):
    # A server that answers nothing: the camera never streams.
    silent = servers(transport="udp", video="h264")
    silent.kill()
    g = gateway(config_yaml(camera_yaml("dark", silent, timeout_ms=1000)))
    started = time.monotonic()
    result = subprocess.run([FFMPEG, "-v", "error", "-rtsp_transport", "tcp", "-i",
                             g.url("dark"), "-frames:v", "1", "-f", "null", "-"],
                            capture_output=True, timeout=WAIT)
    assert result.returncode != 0
    assert time.monotonic() - started < WAIT
    g.log.wait_for(r"camera dark: a viewer was refused")
    g.log.wait_for(r"camera dark: retrying in 1 s .*: (No frames|no frame)")


def test_stops_cleanly_while_viewers_watch(servers, gateway):
    server = servers(transport="tcp", video="h264", size="160x120")
    g = gateway(config_yaml(camera_yaml("busy", server)))
    mark, _ = g.log.wait_for(r"camera busy: streaming")
    viewers = [
        subprocess.Popen([FFMPEG, "-v", "error", "-rtsp_transport", "udp", "-i", g.url("busy"),
                          "-f", "null", "-"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL),
        subprocess.Popen([GST_LAUNCH, "-q", "rtspsrc", "location=" + g.url("busy"),
                          "protocols=tcp", "!", "fakesink"], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)]
    try:
        g.log.wait_for(r"camera busy: viewers 2", mark)
        # SIGTERM with both attached: every pipeline to NULL, every thread joined, exit 0.
        assert g.stop() == 0
        log = g.log.all()
        assert log[-1].endswith("stopped")
        assert any("camera busy: stopped" in line for line in log)
    finally:
        for viewer in viewers:
            viewer.kill()
            viewer.wait()

"""SIGHUP: a faulty file is refused whole and the running cameras stay; a good one starts the
cameras added, stops those removed, rebuilds those changed and leaves the rest alone."""

import subprocess

from conftest import FFPROBE, WAIT, camera_yaml, config_yaml, ffprobe


def lines_after(g, mark, text):
    return [line for line in g.log.all()[mark:] if text in line]


def probe_to_its_end(g, camera):
    """ffprobe's codec and size of the camera, once the gateway is done with that viewer: the
    media it was the only viewer of ends after ffprobe has exited, and those lines must come
    before whatever the test does next."""
    mark = g.log.count()
    seen = ffprobe(g.url(camera))
    g.log.wait_for(r"camera %s: RTSP media ended" % camera, mark)
    return seen


def test_reload_refuses_a_faulty_file_and_applies_a_good_one(servers, gateway):
    # a is rebuilt, so it comes over TCP: nss-server takes a second UDP request from the same
    # host with the live session's request text as that session's heartbeat, and would not
    # start a session for the rebuilt camera while the old one lingers.
    a = servers(transport="tcp", video="h264", size="320x240")
    b = servers(transport="udp", video="h264", size="160x120")
    g = gateway(config_yaml(camera_yaml("a", a)))
    g.log.wait_for(r"camera a: streaming")

    # A faulty file: the port is not a number. Nothing changes.
    broken = config_yaml(camera_yaml("a", a), "  - name: b\n    server: 127.0.0.1\n"
                         "    port: fifty\n")
    mark = g.reload(broken)
    _, line = g.log.wait_for(r"reload refused: ", mark)
    assert "gateway.yaml:10: cameras[1].port: expected a whole number" in line, line
    assert "the running cameras stay" in line
    assert probe_to_its_end(g, "a") == ("h264", 320, 240)

    # A camera added: it starts; the other runs on untouched.
    mark = g.reload(config_yaml(camera_yaml("a", a), camera_yaml("b", b)))
    g.log.wait_for(r"reloaded .*: 1 added, 0 removed, 0 rebuilt, 1 unchanged", mark)
    g.log.wait_for(r"camera b: streaming \(h264 160x120", mark)
    assert ffprobe(g.url("b")) == ("h264", 160, 120)
    assert not lines_after(g, mark, "camera a:")

    # One camera changed, the other removed.
    mark = g.reload(config_yaml(camera_yaml("a", a, timeout_ms=4000)))
    g.log.wait_for(r"reloaded .*: 0 added, 1 removed, 1 rebuilt, 0 unchanged", mark)
    g.log.wait_for(r"camera b: stopped", mark)
    g.log.wait_for(r"camera a: streaming", mark)
    gone = subprocess.run([FFPROBE, "-v", "error", "-rtsp_transport", "tcp", g.url("b")],
                          capture_output=True, timeout=WAIT)
    assert gone.returncode != 0
    assert ffprobe(g.url("a")) == ("h264", 320, 240)
    # One session on each server for each camera built: b once, a twice (built, rebuilt).
    assert len(b.sessions()) == 1
    assert len(a.sessions()) == 2

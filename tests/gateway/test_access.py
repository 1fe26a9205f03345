"""Credentials on a running gateway: every HTTP route and the RTSP mounts ask for them, the right
ones open them, the log never holds a password, and a gateway open to the network without
users is refused."""

import base64
import re
import select
import shutil
import socket
import subprocess

import pytest

from conftest import FFPROBE, GATEWAY, WAIT, basic_header, camera_yaml, ffprobe

# (user, password): the second one's password has a colon and a space, which the Basic
# credentials carry unescaped (only the first colon ends the user name).
USERS = [("viewer", "Tr0ub4dor-e2e"), ("ops", "a:b c=d")]
WRONG = "not-the-password"


def crypt_hash(password):
    """A SHA-512 crypt(3) hash, as `openssl passwd -6` writes it."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed to make password hashes")
    result = subprocess.run(["openssl", "passwd", "-6", "-salt", "e2eSaltE2e", password],
                            capture_output=True, text=True, check=True)
    return result.stdout.strip()


def users_yaml():
    return "users:\n" + "".join(
        "  - name: %s\n    password_hash: '%s'\n" % (user, crypt_hash(password))
        for user, password in USERS)


# Every route: (method, path, body, the status with the right credentials)
ROUTES = [
    ("GET", "/api/cameras", None, 200),
    ("GET", "/api/cameras/cam", None, 200),
    ("HEAD", "/api/cameras/cam", None, 200),
    ("POST", "/api/cameras/cam/recording", {"on": False}, 200),
    ("GET", "/api/cameras/cam/snapshot.jpg", None, 200),
    ("GET", "/metrics", None, 200),
    ("GET", "/no/such/path", None, 404),  # unknown paths reveal nothing before the check
]


def test_every_route_needs_the_credentials(servers, gateway):
    server = servers(transport="udp", video="h264", size="160x120")
    g = gateway("rtsp_port: 0\nhttp_port: 0\nmetrics_need_credentials: true\n" + users_yaml() +
                "cameras:\n" + camera_yaml("cam", server))
    right = USERS[0]
    g.wait_camera("cam", lambda c: c["state"] == "streaming", "streaming", auth=right)

    presented = [None, (right[0], WRONG), ("nobody", right[1]), (right[0], "")]
    for method, path, body, status in ROUTES:
        for auth in presented:
            got, headers, answer = g.http(method, path, body, auth=auth)
            assert got == 401, (method, path, auth, got, answer)
            assert headers.get("WWW-Authenticate") == 'Basic realm="kavrel-gateway"', headers
        for auth in USERS:
            got, _, answer = g.http(method, path, body, auth=auth)
            assert got == status, (method, path, auth[0], got, answer[:200])

    # RTSP: refused without credentials or with a wrong password, open with the right ones.
    for userinfo in ("", "%s:%s@" % (right[0], WRONG)):
        url = "rtsp://%s127.0.0.1:%d/cam" % (userinfo, g.rtsp_port)
        result = subprocess.run([FFPROBE, "-v", "error", "-rtsp_transport", "tcp", url],
                                capture_output=True, timeout=WAIT)
        assert result.returncode != 0, url
        assert b"401" in result.stderr, result.stderr.decode()
    url = "rtsp://%s:%s@127.0.0.1:%d/cam" % (right[0], right[1], g.rtsp_port)
    assert ffprobe(url) == ("h264", 160, 120)

    # The refusals of wrong credentials are counted (a request without any is only challenged).
    status, _, text = g.http("GET", "/metrics", auth=right)
    assert status == 200
    refusals = dict(re.findall(r'^kavrel_gateway_auth_refusals_total\{protocol="(\w+)"\} (\d+)$',
                               text.decode(), re.M))
    assert int(refusals["http"]) == len(ROUTES) * (len(presented) - 1), refusals
    assert int(refusals["rtsp"]) >= 1, refusals

    # The log tells of the refused attempts, but never a password nor a header that holds one.
    assert g.stop() == 0
    log = "\n".join(g.log.all())
    assert "refused credentials" in log
    for user, password in USERS + [(right[0], WRONG), ("nobody", right[1])]:
        assert password not in log
        header = basic_header(user, password)
        assert header.split()[1] not in log
        assert base64.b64encode(password.encode()).decode() not in log


class RtspPeer:
    """One RTSP connection to the gateway, its request sent now and its answer read later."""

    def __init__(self, port, method, path, auth=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        lines = ["%s rtsp://127.0.0.1:%d/%s RTSP/1.0" % (method, port, path), "CSeq: 1"]
        if method == "DESCRIBE":
            lines.append("Accept: application/sdp")
        if auth is not None:
            lines.append("Authorization: " + basic_header(*auth))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())

    def answered(self):
        """Whether the answer has begun to come (without waiting for it)."""
        return bool(select.select([self.sock], [], [], 0)[0])

    def answer(self):
        """(status, headers as a dict) of the answer, waited for up to WAIT."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            assert chunk, "the connection ended before the answer: %r" % data
            data += chunk
        self.sock.close()
        head = data.split(b"\r\n\r\n", 1)[0].decode().split("\r\n")
        headers = dict(line.split(": ", 1) for line in head[1:])
        return int(head[0].split()[1]), headers


def test_rtsp_asks_who_is_there_before_waiting_for_a_camera(servers, gateway):
    healthy = servers(transport="udp", video="h264", size="160x120")
    down = servers(transport="udp", video="h264")
    down.kill()  # never streams: a viewer of it waits for its codec, then gets 503
    g = gateway("rtsp_port: 0\nhttp_port: 0\n" + users_yaml() + "cameras:\n" +
                camera_yaml("cam", healthy) + camera_yaml("dark", down, timeout_ms=1000))
    right = USERS[0]
    g.wait_camera("cam", lambda c: c["state"] == "streaming", "streaming", auth=right)

    # A viewer with credentials of the camera that is down: it waits for the codec.
    waiting = RtspPeer(g.rtsp_port, "DESCRIBE", "dark", auth=right)
    # Meanwhile, strangers: each path looks the same, and none waits for a camera.
    strangers = [(path, auth) for path in ("dark", "no-such-camera", "cam")
                 for auth in (None, (right[0], WRONG))]
    for path, auth in strangers:
        status, headers = RtspPeer(g.rtsp_port, "DESCRIBE", path, auth=auth).answer()
        assert status == 401, (path, auth, status, headers)
        assert headers.get("WWW-Authenticate") == 'Basic realm="kavrel-gateway"', headers
    # Every stranger had their answer while the viewer with credentials was still waiting.
    assert not waiting.answered()
    assert waiting.answer()[0] == 503
    g.log.wait_for(r"camera dark: a viewer was refused")

    # OPTIONS still needs no credentials; with them the healthy camera plays.
    assert RtspPeer(g.rtsp_port, "OPTIONS", "cam").answer()[0] == 200
    assert ffprobe("rtsp://%s:%s@127.0.0.1:%d/cam" % (right[0], right[1], g.rtsp_port)) == (
        "h264", 160, 120)
    # Only the viewer with credentials waited for the camera that is down.
    assert len([line for line in g.log.all() if "dark: a viewer was refused" in line]) == 1


def test_open_metrics_and_closed_api(gateway):
    # metrics_need_credentials off (the default): a scraper needs none, the API still does.
    g = gateway("rtsp_port: 0\nhttp_port: 0\n" + users_yaml() + "cameras: []\n")
    assert g.http("GET", "/metrics")[0] == 200
    assert g.http("GET", "/api/cameras")[0] == 401
    assert g.http("GET", "/api/cameras", auth=USERS[1])[0] == 200


def test_network_listen_without_users_is_refused(tmp_path):
    config = tmp_path / "open.yaml"
    config.write_text("listen: 0.0.0.0\nrtsp_port: 0\nhttp_port: 0\ncameras: []\n")
    check = subprocess.run([GATEWAY, "--check", str(config)], capture_output=True, text=True,
                           timeout=WAIT)
    assert check.returncode == 1, check
    assert check.stderr.startswith("%s:1: listen: " % config), check.stderr
    assert "users" in check.stderr

    run = subprocess.run([GATEWAY, str(config)], capture_output=True, text=True, timeout=WAIT)
    assert run.returncode == 1, run
    assert "started" not in run.stdout
    assert "listen" in run.stderr

    # With users the same address is accepted.
    config.write_text("listen: 0.0.0.0\n" + users_yaml() + "cameras: []\n")
    check = subprocess.run([GATEWAY, "--check", str(config)], capture_output=True, text=True,
                           timeout=WAIT)
    assert check.returncode == 0, check.stderr

"""The command line: --check and its exit codes, --help, --version, and a gateway that cannot
start (kavrelsrc not found, a port taken) refusing to start at all."""

import os
import shutil
import socket
import subprocess

import pytest

from conftest import GATEWAY, WAIT

GOOD = """\
rtsp_port: 0
cameras:
  - name: one
    server: 127.0.0.1
    port: 5000
"""


def run(*args, env=None):
    return subprocess.run([GATEWAY, *args], capture_output=True, timeout=WAIT, env=env)


def test_check_answers_0_for_a_good_file_and_1_with_the_fault(tmp_path):
    good = tmp_path / "good.yaml"
    good.write_text(GOOD)
    result = run("--check", str(good))
    assert result.returncode == 0, result.stderr
    assert b"good, 1 cameras" in result.stdout

    cases = [
        # (file text, what the message says)
        (GOOD.replace("port: 5000", "port: 70000"), ":5: cameras[0].port: 70000 is out of range"),
        (GOOD + "colour: blue\n", ":6: colour: unknown key"),
        ("cameras: [\n", ":2: not valid YAML"),
        (GOOD.replace("listen", "x") + "listen: 0.0.0.0\n", ":6: listen: listening on 0.0.0.0"),
    ]
    for i, (text, expected) in enumerate(cases):
        bad = tmp_path / ("bad%d.yaml" % i)
        bad.write_text(text)
        result = run("--check", str(bad))
        assert result.returncode == 1, text
        assert (str(bad) + expected).encode() in result.stderr, result.stderr
    missing = run("--check", str(tmp_path / "none.yaml"))
    assert missing.returncode == 1
    assert b"none.yaml: cannot read" in missing.stderr


def test_help_version_and_usage():
    helped = run("--help")
    assert helped.returncode == 0
    assert b"Exit codes:" in helped.stdout and b"SIGHUP" in helped.stdout
    version = run("--version")
    assert version.returncode == 0 and version.stdout.startswith(b"kavrel-gateway ")
    assert run().returncode == 2
    assert run("--frobnicate", "x.yaml").returncode == 2


def test_refuses_to_start_without_kavrelsrc(tmp_path):
    good = tmp_path / "good.yaml"
    good.write_text(GOOD)
    # A copy of the program away from the build tree, and a GStreamer that sees no plugins.
    program = tmp_path / "bin" / "kavrel-gateway"
    program.parent.mkdir()
    shutil.copy(GATEWAY, program)
    empty = tmp_path / "plugins"
    empty.mkdir()
    env = dict(os.environ, GST_PLUGIN_PATH=str(empty), GST_PLUGIN_SYSTEM_PATH=str(empty),
               GST_REGISTRY=str(tmp_path / "registry.bin"))
    result = subprocess.run([str(program), str(good)], capture_output=True, timeout=WAIT,
                            env=env)
    assert result.returncode == 3
    assert b"kavrelsrc is not found" in result.stderr
    assert result.stdout == b""  # no started line


@pytest.mark.parametrize("taken", ["rtsp_port", "http_port"])
def test_a_taken_port_ends_the_gateway_at_once(tmp_path, taken):
    # Another program holds the port: the gateway must not run half a service (the other
    # listener bound, no "started" line) but end with 3 and the reason.
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        ports = {"rtsp_port": 0, "http_port": 0, taken: port}
        config = tmp_path / "taken.yaml"
        config.write_text("rtsp_port: %d\nhttp_port: %d\ncameras:\n  - name: one\n"
                          "    server: 127.0.0.1\n    port: 5000\n"
                          % (ports["rtsp_port"], ports["http_port"]))
        result = run(str(config))
    finally:
        holder.close()
    assert result.returncode == 3, result.stderr
    assert result.stdout == b""  # no started line
    assert ("127.0.0.1:%d" % port).encode() in result.stderr
    assert b"in use" in result.stderr

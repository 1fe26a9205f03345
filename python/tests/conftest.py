"""Fixtures for the kavrel package's tests: the local media server nss-server.

The server comes from KAVREL_NSS_SERVER (CTest sets it), else from the release build of this
checkout; the library from KAVREL_LIBRARY, else by the package's own rules. Every server listens
on 127.0.0.1 on a port the system picks, read from its listening line.
"""
import json
import os
import pathlib
import queue
import subprocess
import threading

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
START_TIMEOUT_S = 30  # generous: a loaded machine starts the server slowly
EVENT_TIMEOUT_S = 30
EXIT_TIMEOUT_S = 20


def _server_path():
    path = os.environ.get("KAVREL_NSS_SERVER")
    if path:
        return pathlib.Path(path)
    return REPO / "build" / "release" / "tools" / "nss-server" / "nss-server"


class NssServer:
    """One nss-server process; its JSON event lines are collected as they come."""

    def __init__(self, args):
        self.process = subprocess.Popen([str(_server_path()), "--address", "127.0.0.1",
                                         "--port", "0", *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.events = []
        self._changed = threading.Condition()
        self._done = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        listening = self.wait_for(lambda e: e.get("event") == "listening", START_TIMEOUT_S)
        self.port = int(listening["port"])

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self._changed:
                self.events.append(event)
                self._changed.notify_all()
        with self._changed:
            self._done = True
            self._changed.notify_all()

    def wait_for(self, matches, timeout=EVENT_TIMEOUT_S, count=1):
        """The count-th event that matches; fails the test when it does not come in time."""
        found = []

        def ready():
            found[:] = [e for e in self.events if matches(e)]
            return len(found) >= count or self._done

        with self._changed:
            self._changed.wait_for(ready, timeout)
        if len(found) < count:
            pytest.fail("nss-server: %d of %d awaited events; stderr: %s" % (
                len(found), count, self.stderr()))
        return found[count - 1]

    def messages(self, kind):
        with self._changed:
            return [e for e in self.events if e.get("event") == "message" and e["kind"] == kind]

    def stderr(self):
        if self.process.poll() is None:
            return "(still running)"
        return self.process.stderr.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=EXIT_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(EXIT_TIMEOUT_S)
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def nss_server():
    """nss_server(*args): a started server; all are stopped at the end of the test."""
    if not _server_path().exists():
        pytest.skip("nss-server not built (%s); set KAVREL_NSS_SERVER" % _server_path())
    servers = []

    def start(*args):
        server = NssServer([str(a) for a in args])
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def closed_port():
    """A TCP port on 127.0.0.1 that nobody serves: picked by the system, then closed."""
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

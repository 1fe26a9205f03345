#!/usr/bin/env python3
"""Runs a command against a freshly started nss-server.

    with_nss_server.py NSS_SERVER [SERVER ARGS...] -- COMMAND [ARGS...]

Starts NSS_SERVER with the server arguments, reads the port from its listening line, runs
COMMAND with every "{port}" in its arguments replaced by that port, then stops the server.
The exit code is the command's (1 when the server could not be started). Used by CTest for the
tests of the C interface and the Python example, which cannot start processes themselves.
"""
import json
import queue
import subprocess
import sys
import threading

START_TIMEOUT_S = 30  # generous: a sanitizer build on a loaded machine starts slowly
COMMAND_TIMEOUT_S = 240


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    server_cmd, command = argv[:split], argv[split + 1:]
    if not server_cmd or not command:
        print(__doc__, file=sys.stderr)
        return 2

    server = subprocess.Popen(server_cmd, stdout=subprocess.PIPE, text=True)
    lines = queue.Queue()

    def read_lines():
        for line in server.stdout:
            lines.put(line)
        lines.put(None)

    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()
    try:
        port = None
        while port is None:
            try:
                line = lines.get(timeout=START_TIMEOUT_S)
            except queue.Empty:
                print("with_nss_server: no listening line from the server", file=sys.stderr)
                return 1
            if line is None:
                print("with_nss_server: the server exited before listening", file=sys.stderr)
                return 1
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if "port" in event:
                port = int(event["port"])
        command = [a.replace("{port}", str(port)) for a in command]
        print("with_nss_server: server on port %d; running %s" % (port, " ".join(command)),
              flush=True)
        return subprocess.run(command, timeout=COMMAND_TIMEOUT_S).returncode
    finally:
        if server.poll() is None:
            server.terminate()
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""gst-launch-1.0 kavrelsrc ... ! h264parse ! mp4mux ! filesink against nss-server's H.264
stream; libavformat then opens the MP4 and must find every frame at the stream's size."""
import argparse
import json
import os
import subprocess
import sys

FRAMES = 30
WIDTH, HEIGHT = 160, 120


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launch", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--count", required=True)
    ap.add_argument("--transport", required=True, choices=["udp", "tcp"])
    ap.add_argument("--output", required=True)
    args = ap.parse_args()

    if os.path.exists(args.output):
        os.unlink(args.output)
    server = subprocess.Popen(
        [args.server, "--transport", args.transport, "--video", "h264", "--video-size",
         f"{WIDTH}x{HEIGHT}", "--fps", "50", "--frames", str(FRAMES), "--gop", "10"],
        stdout=subprocess.PIPE, text=True)
    try:
        listening = json.loads(server.stdout.readline())
        port = listening["port"]
        # The server's silence after the last frame ends the stream (timeout; the TCP byte
        # stream hands the small test frames on in one block at the end), and mp4mux
        # finishes the file at the end of stream.
        launch = [args.launch, "-q", "kavrelsrc", f"port={port}", f"transport={args.transport}",
                  "timeout=2000", "!", "h264parse", "!", "mp4mux", "!", "filesink",
                  f"location={args.output}"]
        run = subprocess.run(launch, capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            sys.exit(f"{' '.join(launch)} failed ({run.returncode}):\n{run.stdout}{run.stderr}")
    finally:
        server.kill()
        server.wait()

    count = subprocess.run([args.count, args.output], capture_output=True, text=True, timeout=60)
    if count.returncode != 0:
        sys.exit(f"libavformat could not read {args.output}: {count.stderr}")
    codec, size, frames = count.stdout.split()
    expected = ("h264", f"{WIDTH}x{HEIGHT}", str(FRAMES))
    if (codec, size, frames) != expected:
        sys.exit(f"{args.output}: {codec} {size} {frames} frames, expected {' '.join(expected)}")
    print(f"{args.output}: {codec} {size}, {frames} frames")


if __name__ == "__main__":
    main()

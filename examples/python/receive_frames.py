#!/usr/bin/env python3
"""Receives frames from a media server with the Python package kavrel (python/).

    receive_frames.py --port PORT [--server 127.0.0.1] [--transport udp|tcp|prefixed|rp]
                      [--frames 20] [--timeout 30] [--library /path/to/libkavrel.so.1]

Connects, asks for the stream, takes frames until FRAMES have arrived or TIMEOUT seconds went
by without one, stops and releases the session, and prints what it received. Exit code 0 when
enough frames arrived. The package is used from python/ beside this folder when it is not
installed; the library comes from --library, else KAVREL_LIBRARY, else the soname
libkavrel.so.1.
"""
import argparse
import os
import pathlib
import sys

try:
    import kavrel
except ImportError:  # run from the source tree
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))
    import kavrel


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", help="path of libkavrel (else KAVREL_LIBRARY)")
    parser.add_argument("--server", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--transport", default="udp",
                        choices=sorted(list(kavrel.TRANSPORTS) + ["rp"]))
    parser.add_argument("--frames", type=int, default=20)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    if args.library:
        os.environ["KAVREL_LIBRARY"] = args.library  # read when the first session loads it

    received, video_bytes, first = 0, 0, None
    try:
        # The frames are copies, handed over from the library's thread through a bounded queue.
        with kavrel.Session(args.server, args.port, args.transport, request=b"ch1") as session:
            for frame in session.frames(timeout=args.timeout):
                received += 1
                video_bytes += len(frame.video)
                if first is None:
                    first = frame
                if received >= args.frames:
                    break
            session.stop()
            stats = session.stats()
    except TimeoutError as error:
        print("receive_frames: %s (after %d frames)" % (error, received), file=sys.stderr)
        return 1
    except (kavrel.KavrelError, OSError) as error:
        print("receive_frames: %s" % error, file=sys.stderr)
        return 1

    print("receive_frames: %d frames, %d video bytes over %s (the library delivered %d, "
          "%d bytes received)" % (received, video_bytes, args.transport, stats.frames_delivered,
                                  stats.bytes_received))
    if first is not None:
        print("receive_frames: first frame at %d s, %d video bytes, starting %s" %
              (first.info.seconds, first.info.video_length, first.data[:8].hex()))
    return 0 if received >= args.frames else 1


if __name__ == "__main__":
    sys.exit(main())

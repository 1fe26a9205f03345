#!/usr/bin/env python3
"""Receives frames from a media server through libkavrel's C interface, with ctypes.

    receive_frames.py --library /path/to/libkavrel.so --port PORT [--server 127.0.0.1]
                      [--transport udp|rp|tcp] [--frames 20] [--timeout 30]

Builds a session that decodes itself (the decode callback), connects, asks for the stream,
waits until FRAMES frames have arrived or TIMEOUT seconds have passed, stops and releases the
session, and prints what it received. Exit code 0 when enough frames arrived.
"""
import argparse
import ctypes
import sys
import threading


class DecodeInfo(ctypes.Structure):
    """_DECODEINFO of kavrel/kavrel_c.h."""

    _fields_ = [(name, ctypes.c_int32) for name in (
        "videoInfo1", "videoInfo2", "videoInfo3", "videoLength", "audioLength", "seconds",
        "subSecond", "reserved")]


# KavrelDecodeCallback: (info, playHandle, data, length, user), the C calling convention.
DecodeCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(DecodeInfo), ctypes.c_int32,
                                  ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int32, ctypes.c_void_p)

# Transport name: (tcpStream, transportMode) for kavrel_init_network.
TRANSPORTS = {"udp": (0, 0), "rp": (0, 3), "tcp": (1, 0)}


def load(path):
    lib = ctypes.CDLL(path)
    handle = ctypes.c_void_p
    signatures = {
        "kavrel_create": (handle, []),
        "kavrel_release": (None, [handle]),
        "kavrel_init_model": (ctypes.c_int32, [handle, ctypes.c_int32, ctypes.c_uint32,
                                               ctypes.c_uint32]),
        "kavrel_set_callback": (None, [handle, DecodeCallback, ctypes.c_void_p]),
        "kavrel_set_nss_protocol_version": (None, [handle, ctypes.c_int32]),
        "kavrel_init_network": (ctypes.c_int32, [handle, ctypes.c_char_p, ctypes.c_uint32,
                                                 ctypes.c_uint32, ctypes.c_uint8,
                                                 ctypes.c_uint32, ctypes.c_int32]),
        "kavrel_remote_media_requery": (ctypes.c_int32, [handle, ctypes.c_char_p,
                                                         ctypes.c_uint32, ctypes.c_uint32]),
        "kavrel_start": (ctypes.c_int32, [handle]),
        "kavrel_stop": (ctypes.c_int32, [handle]),
        "kavrel_get_frame_count": (ctypes.c_int32, [handle, ctypes.POINTER(ctypes.c_uint64)]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True, help="path of libkavrel.so")
    parser.add_argument("--server", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--transport", choices=sorted(TRANSPORTS), default="udp")
    parser.add_argument("--frames", type=int, default=20)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()

    lib = load(args.library)
    lock = threading.Lock()
    enough = threading.Event()
    received = {"frames": 0, "bytes": 0, "first": None}

    # Runs on the library's assembly thread (ctypes takes the interpreter lock for it). The
    # frame's bytes are valid only during the call: copy what you keep.
    def on_frame(info, play_handle, data, length, user):
        with lock:
            received["frames"] += 1
            received["bytes"] += length
            if received["first"] is None:
                received["first"] = (info.contents.seconds, info.contents.videoLength,
                                     bytes(data[:min(length, 8)]))
            if received["frames"] >= args.frames:
                enough.set()

    callback = DecodeCallback(on_frame)  # kept alive until the session is released

    session = lib.kavrel_create()
    if not session:
        print("receive_frames: kavrel_create failed", file=sys.stderr)
        return 1
    try:
        tcp_stream, mode = TRANSPORTS[args.transport]
        request = b"ch1"
        if not lib.kavrel_init_model(session, 0, 0, 0):
            print("receive_frames: kavrel_init_model failed", file=sys.stderr)
            return 1
        lib.kavrel_set_callback(session, callback, None)
        lib.kavrel_set_nss_protocol_version(session, 259)
        if not (lib.kavrel_init_network(session, args.server.encode(), args.port, 0, tcp_stream,
                                        mode, 0) and
                lib.kavrel_remote_media_requery(session, request, len(request), 0) and
                lib.kavrel_start(session)):
            print("receive_frames: could not connect to %s:%d over %s" %
                  (args.server, args.port, args.transport), file=sys.stderr)
            return 1
        enough.wait(args.timeout)
        lib.kavrel_stop(session)
        count = ctypes.c_uint64(0)
        lib.kavrel_get_frame_count(session, ctypes.byref(count))
    finally:
        lib.kavrel_release(session)  # joins the session's threads: no callback after this

    print("receive_frames: %d frames, %d bytes over %s (the library counted %d)" %
          (received["frames"], received["bytes"], args.transport, count.value))
    if received["first"] is not None:
        seconds, video, head = received["first"]
        print("receive_frames: first frame at %d s, %d video bytes, starting %s" %
              (seconds, video, head.hex()))
    return 0 if received["frames"] >= args.frames else 1


if __name__ == "__main__":
    sys.exit(main())

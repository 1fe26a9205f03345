"""kavrel - receive, record and talk back to NSS media servers through libkavrel, from Python.

    import kavrel

    with kavrel.Session("127.0.0.1", 9000, "tcp", request=b"ch1") as session:
        for frame in session.frames(timeout=10):
            print(frame.info.seconds, len(frame.video))
        print(session.stats().frames_delivered)

ctypes over the library's C interface (kavrel/kavrel_c.h); nothing is compiled. The library
is found as kavrel._library describes: KAVREL_LIBRARY, else the soname libkavrel.so.1.
"""
from kavrel._library import load_library
from kavrel.errors import KavrelError, ResultCode
from kavrel.session import (RECORD_APPENDED, RECORD_FINISHED, TRANSPORTS, Frame, FrameInfo,
                            RecordNotice, Session)
from kavrel.stats import ReceiveState, StreamStats

__version__ = "1.0.0"

__all__ = ["Frame", "FrameInfo", "KavrelError", "RECORD_APPENDED", "RECORD_FINISHED",
           "ReceiveState", "RecordNotice", "ResultCode", "Session", "StreamStats", "TRANSPORTS",
           "load_library"]

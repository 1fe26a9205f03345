"""kavrel._library - finds and loads libkavrel and declares the C functions the package calls.

The one place that knows the C interface of kavrel/kavrel_c.h: the records it passes
(_DECODEINFO, AduioParam), the callback types and every function's argument and result types.
The rest of the package calls the functions through the object load() returns.

Where the library comes from, first match wins:
  1. the path given to load(), or the environment variable KAVREL_LIBRARY;
  2. the soname libkavrel.so.1, which the dynamic loader looks up as for any program
     (LD_LIBRARY_PATH, the ld.so cache, the default folders);
  3. ctypes.util.find_library("kavrel").
"""
import ctypes
import ctypes.util
import os
import sys
import threading

LIBRARY_ENV = "KAVREL_LIBRARY"
# The major version this package speaks: the C interface changes incompatibly only with it.
SONAME = "libkavrel.so.1"
WINDOWS_NAME = "kavrel.dll"


class DecodeInfo(ctypes.Structure):
    """_DECODEINFO: the frame description given to the decode callback."""

    _fields_ = [(name, ctypes.c_int32) for name in (
        "videoInfo1", "videoInfo2", "videoInfo3", "videoLength", "audioLength", "seconds",
        "subSecond", "reserved")]


class AudioParam(ctypes.Structure):
    """AduioParam: the audio parameter record of kavrel_start_local_record."""

    _fields_ = [("value", ctypes.c_int32 * 8)]


# The callbacks: the C calling convention (KAVREL_CALL is cdecl on Windows as well).
DecodeCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(DecodeInfo), ctypes.c_int32,
                                  ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int32, ctypes.c_void_p)
DataCallback = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int32,
                                ctypes.c_void_p)

_handle = ctypes.c_void_p
_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32


def _signatures(stats_type):
    """Name: (result, argument types) of every function the package calls."""
    return {
        "kavrel_create": (_handle, []),
        "kavrel_release": (None, [_handle]),
        "kavrel_init_model": (_i32, [_handle, _i32, _u32, _u32]),
        "kavrel_set_frame_buffer": (_i32, [_handle, _i32, _i32]),
        "kavrel_set_nss_protocol_version": (None, [_handle, _i32]),
        "kavrel_set_delivery_on_receive_thread": (_i32, [_handle, _i32]),
        "kavrel_set_callback": (None, [_handle, DecodeCallback, ctypes.c_void_p]),
        "kavrel_set_play_handle": (None, [_handle, _i32]),
        "kavrel_init_network": (_i32, [_handle, ctypes.c_char_p, _u32, _u32, ctypes.c_uint8,
                                       _u32, _i32]),
        "kavrel_remote_media_requery": (_i32, [_handle, ctypes.c_char_p, _u32, _u32]),
        "kavrel_start": (_i32, [_handle]),
        "kavrel_stop": (_i32, [_handle]),
        "kavrel_get_frame_count": (_i32, [_handle, ctypes.POINTER(ctypes.c_uint64)]),
        "kavrel_get_cur_time": (_i32, [_handle, ctypes.POINTER(ctypes.c_uint32)]),
        "kavrel_get_stream_stats": (_i32, [_handle, ctypes.POINTER(stats_type)]),
        "kavrel_start_local_record": (_i32, [_handle, ctypes.c_char_p, ctypes.c_char_p, _i32,
                                             _i32, ctypes.POINTER(AudioParam)]),
        "kavrel_stop_local_record": (_i32, [_handle]),
        "kavrel_is_local_record": (_i32, [_handle]),
        "kavrel_set_local_record_procee_cb": (None, [_handle, DataCallback, ctypes.c_void_p]),
        "kavrel_send_audio_data": (_i32, [_handle, ctypes.c_char_p, _u32, ctypes.c_uint8,
                                          ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint16]),
    }


def candidates(path=None, environ=None):
    """The names load() tries, in order (see the top of the file)."""
    environ = os.environ if environ is None else environ
    chosen = path or environ.get(LIBRARY_ENV)
    if chosen:
        return [os.fspath(chosen)]  # a named library is the only one tried
    names = [WINDOWS_NAME] if sys.platform == "win32" else [SONAME]
    found = ctypes.util.find_library("kavrel")
    if found and found not in names:
        names.append(found)
    return names


def _declare(lib):
    # Imported here: stats.py builds its record from the header's field list, and has no need
    # of the library itself.
    from kavrel.stats import CStreamStats

    for name, (result, arguments) in _signatures(CStreamStats).items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


def load_library(path=None):
    """Loads libkavrel (a new ctypes.CDLL each call) and declares its functions.

    OSError names every place tried when none gave the library. ctypes.CDLL releases the
    interpreter lock during each call, which the blocking calls (kavrel_stop, kavrel_release)
    need: they join threads that take it to run the callbacks.
    """
    tried = []
    for name in candidates(path):
        try:
            return _declare(ctypes.CDLL(name))
        except OSError as error:
            tried.append("%s (%s)" % (name, error))
    raise OSError("libkavrel not found; set %s to its path. Tried: %s" %
                  (LIBRARY_ENV, "; ".join(tried)))


_shared = None
_shared_lock = threading.Lock()


def library():
    """The library every Session uses, loaded on first use."""
    global _shared
    with _shared_lock:
        if _shared is None:
            _shared = load_library()
        return _shared

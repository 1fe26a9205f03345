"""kavrel.session - Session: one media stream through libkavrel, from Python.

A Session connects when it is made (kavrel_init_model, kavrel_init_network,
kavrel_remote_media_requery, kavrel_start, in the library's calling order) and is torn down by
close(), or at the end of a with block: kavrel_stop, then kavrel_release, which joins the
library's threads, so no callback comes after it.

Frames come on the library's threads (the assembly thread, or the receive thread with
deliver_on_receive_thread). Each is copied out of the library's buffer at once (the bytes are
valid only during the call) and then either handed to the on_frame function given at
construction, on that library thread, or put on a bounded queue that frames() and
next_frame() read on the application's thread. A full queue drops the newest frame and counts
it (frames_dropped): a library thread never waits for the application, which would hold the
stream's buffers.

The ctypes callback objects live as long as the Session's handle: the library calls through
them until kavrel_release returns. They refer to an _Intake, not to the Session, so that no
reference cycle leaves the Session to the garbage collector, which may run on any thread.
"""
import ctypes
import dataclasses
import os
import queue
import struct
import threading
import time
from typing import Callable, Optional, Sequence, Tuple, Union

from kavrel import _library, stats as _stats
from kavrel.errors import KavrelError, ResultCode, check_result, check_true

# Transport name: (tcpStream, transportMode) for kavrel_init_network.
TRANSPORTS = {"udp": (0, 0), "tcp": (1, 0), "prefixed": (0, 3)}
TRANSPORT_ALIASES = {"rp": "prefixed"}  # the name the tools use for length-prefixed TCP

DEFAULT_PROTOCOL_VERSION = 259  # 259 and up: keep-alive over TCP
DEFAULT_QUEUE_FRAMES = 64
FILE_INFO_SIZE = 20  # kavrel_start_local_record reads exactly this many bytes of fileInfo
AUDIO_PARAM_VALUES = 8
# How often a reader waiting on the frame queue looks whether the stream has ended.
END_POLL_S = 0.1
# The record notice: kind, value, record id, packed, little-endian (then a callback and its
# user pointer, which are of no use from Python).
_RECORD_NOTICE = struct.Struct("<iQi")
RECORD_APPENDED = 1  # a frame was appended; value is the file's length
RECORD_FINISHED = 2  # the record was finished; value is its final length


@dataclasses.dataclass(frozen=True)
class FrameInfo:
    """The frame description (_DECODEINFO) that came with a frame."""

    video_info1: int
    video_info2: int
    video_info3: int
    video_length: int
    audio_length: int
    seconds: int  # frame time, seconds since 1970-01-01 UTC
    sub_second: int


@dataclasses.dataclass(frozen=True)
class Frame:
    """One frame: its bytes (a copy, video then audio) and its description."""

    data: bytes
    info: FrameInfo
    play_handle: int = 0

    @property
    def video(self):
        return self.data[:self.info.video_length]

    @property
    def audio(self):
        return self.data[self.info.video_length:self.info.video_length + self.info.audio_length]


@dataclasses.dataclass(frozen=True)
class RecordNotice:
    kind: int  # RECORD_APPENDED or RECORD_FINISHED
    value: int  # the file's length in bytes
    record_id: int


def transport_modes(transport):
    """(tcpStream, transportMode) for a transport name; ValueError names the known ones."""
    name = TRANSPORT_ALIASES.get(transport, transport)
    if name not in TRANSPORTS:
        raise ValueError("unknown transport %r: use one of %s" % (
            transport, ", ".join(sorted(list(TRANSPORTS) + list(TRANSPORT_ALIASES)))))
    return TRANSPORTS[name]


class _Intake:
    """What the library's threads touch: the frame queue or the application's function, the
    counters, and the first exception an application callback raised."""

    def __init__(self, on_frame, queue_frames, on_record_notice):
        self.on_frame = on_frame
        self.frames = queue.Queue(maxsize=queue_frames)
        self.on_record_notice = on_record_notice
        self.lock = threading.Lock()
        self.arrived = 0  # frames the callback was given, the dropped ones included
        self.dropped = 0
        self.error = None
        self.record_length = 0
        self.record_finished = threading.Event()
        self.in_callback = threading.local()
        # Kept for as long as the handle: the library calls through them.
        self.decode_callback = _library.DecodeCallback(self._on_decode)
        self.notice_callback = _library.DataCallback(self._on_notice)

    def _keep_error(self, error):
        with self.lock:
            if self.error is None:
                self.error = error

    # Library thread. An exception must not reach ctypes, which would print it and go on.
    def _on_decode(self, info, play_handle, data, length, user):
        self.in_callback.active = True
        try:
            d = info.contents
            frame = Frame(ctypes.string_at(data, length) if length > 0 else b"",
                          FrameInfo(d.videoInfo1, d.videoInfo2, d.videoInfo3, d.videoLength,
                                    d.audioLength, d.seconds, d.subSecond), play_handle)
            with self.lock:
                self.arrived += 1
            if self.on_frame is not None:
                self.on_frame(frame)
                return
            try:
                self.frames.put_nowait(frame)
            except queue.Full:
                with self.lock:
                    self.dropped += 1
        except BaseException as error:  # noqa: B036 - kept and raised on the application's thread
            self._keep_error(error)
        finally:
            self.in_callback.active = False

    def _on_notice(self, data, length, user):
        self.in_callback.active = True
        try:
            if length < _RECORD_NOTICE.size:
                return
            kind, value, record_id = _RECORD_NOTICE.unpack(ctypes.string_at(data,
                                                                            _RECORD_NOTICE.size))
            with self.lock:
                self.record_length = value
            if kind == RECORD_FINISHED:
                self.record_finished.set()
            if self.on_record_notice is not None:
                self.on_record_notice(RecordNotice(kind, value, record_id))
        except BaseException as error:  # noqa: B036
            self._keep_error(error)
        finally:
            self.in_callback.active = False

    def take_error(self):
        with self.lock:
            error, self.error = self.error, None
        return error


class Session:
    """One stream from a media server. See the top of the file.

    server, port: the media server (a dotted IPv4 address). transport: "udp", "tcp" (the TCP
    byte stream) or "prefixed" (length-prefixed TCP, also "rp"). request, request_value: the
    media request (kavrel_remote_media_requery). on_frame: a function given each Frame on the
    library's thread; without one, frames go to the queue of queue_frames frames that frames()
    reads. on_record_notice: given each RecordNotice, on the library's thread.

    Raises KavrelError when a step of the connection fails (the session is released then),
    ValueError for an unknown transport, OSError when libkavrel cannot be found.
    """

    def __init__(self, server: str, port: int, transport: str = "udp", *,
                 request: Union[bytes, str] = b"", request_value: int = 0, local_port: int = 0,
                 on_frame: Optional[Callable[[Frame], None]] = None,
                 queue_frames: int = DEFAULT_QUEUE_FRAMES,
                 on_record_notice: Optional[Callable[[RecordNotice], None]] = None,
                 protocol_version: int = DEFAULT_PROTOCOL_VERSION, play_handle: int = 0,
                 frame_buffer: Optional[Tuple[int, int]] = None,
                 deliver_on_receive_thread: bool = False, reassembly_tag: int = 0):
        tcp_stream, mode = transport_modes(transport)
        if queue_frames < 1:
            raise ValueError("queue_frames must be at least 1")
        if isinstance(request, str):
            request = request.encode()
        self.transport = TRANSPORT_ALIASES.get(transport, transport)
        self.server = server
        self.port = port
        self._lib = _library.library()
        self._intake = _Intake(on_frame, queue_frames, on_record_notice)
        self._stopped = False
        self._handle = self._lib.kavrel_create()
        if not self._handle:
            raise MemoryError("kavrel_create gave no handle")
        try:
            lib, h = self._lib, self._handle
            check_true("kavrel_init_model", lib.kavrel_init_model(h, 0, 0, 0))
            lib.kavrel_set_callback(h, self._intake.decode_callback, None)
            lib.kavrel_set_local_record_procee_cb(h, self._intake.notice_callback, None)
            lib.kavrel_set_play_handle(h, play_handle)
            lib.kavrel_set_nss_protocol_version(h, protocol_version)
            if deliver_on_receive_thread:
                check_true("kavrel_set_delivery_on_receive_thread",
                           lib.kavrel_set_delivery_on_receive_thread(h, 1))
            if frame_buffer is not None:
                check_true("kavrel_set_frame_buffer", lib.kavrel_set_frame_buffer(h, *frame_buffer),
                           "%d slots of %d bytes" % tuple(frame_buffer))
            where = "%s:%d over %s" % (server, port, self.transport)
            check_true("kavrel_init_network",
                       lib.kavrel_init_network(h, server.encode(), port, local_port, tcp_stream,
                                               mode, reassembly_tag), where)
            requested = lib.kavrel_remote_media_requery(h, request, len(request), request_value)
            # Over TCP an unreachable server fails both calls; Start's failure says it best.
            check_true("kavrel_start", lib.kavrel_start(h), "could not connect to " + where)
            check_true("kavrel_remote_media_requery", requested, where)
        except BaseException:
            self._release()
            raise

    # Lifetime.

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.close(raise_callback_error=kind is None)

    def __del__(self):
        # A Session left to the collector: release it, unless that happens on one of its own
        # callbacks' threads, where the teardown would join the thread it runs on.
        if getattr(self, "_handle", None) and not self._in_callback():
            self.close(raise_callback_error=False)

    def _in_callback(self):
        return getattr(self._intake.in_callback, "active", False)

    def stop(self):
        """Stops the stream (kavrel_stop); the counters stay readable. Idempotent."""
        if self._handle and not self._stopped:
            self._stopped = True
            self._lib.kavrel_stop(self._handle)

    def close(self, raise_callback_error=True):
        """Stops and releases the session. No callback comes after it returns. Idempotent.

        Raises the first exception an on_frame or on_record_notice function raised, unless
        raise_callback_error is false. Never call it from those functions: the release joins
        the thread they run on (RuntimeError).
        """
        if self._handle is None:
            return
        if self._in_callback():
            raise RuntimeError("close a Session from the application's threads, not from its "
                               "callbacks")
        self.stop()
        self._release()
        error = self._intake.take_error()
        if error is not None and raise_callback_error:
            raise error

    def _release(self):
        handle, self._handle = self._handle, None
        if handle:
            self._lib.kavrel_release(handle)  # joins the library's threads for this session

    @property
    def closed(self):
        return self._handle is None

    def _live_handle(self, function):
        if self._handle is None:
            raise KavrelError(function, ResultCode.NO_SESSION, "the session is closed")
        return self._handle

    # Frames.

    def next_frame(self, timeout: Optional[float] = None) -> Optional[Frame]:
        """The next queued frame. None once the stream is over (the session stopped, or the
        stream ended and everything received was delivered); TimeoutError when no frame came
        within timeout seconds. Raises what an application callback raised, if one did."""
        if self._intake.on_frame is not None:
            raise RuntimeError("this Session hands its frames to on_frame")
        deadline = None if timeout is None else _now() + timeout
        quiet_since = None
        while True:
            error = self._intake.take_error()
            if error is not None:
                raise error
            wait = END_POLL_S if deadline is None else max(0.0, min(END_POLL_S,
                                                                    deadline - _now()))
            try:
                return self._intake.frames.get(timeout=wait)
            except queue.Empty:
                pass
            if self._handle is None or self._stopped:
                return None
            quiet_since, over = self._ended_and_drained(quiet_since)
            if over:
                return None
            if deadline is not None and _now() >= deadline:
                raise TimeoutError("no frame within %g s from %s:%d" % (timeout, self.server,
                                                                        self.port))

    def frames(self, timeout: Optional[float] = None):
        """Yields the queued frames until the stream is over (see next_frame); timeout bounds
        each wait for the next one."""
        while True:
            frame = self.next_frame(timeout)
            if frame is None:
                return
            yield frame

    __iter__ = frames

    def _ended_and_drained(self, quiet_since):
        """(snapshot, over): the stream is over once the library reports it ended, every frame
        it delivered has been taken from the queue, and its counters did not move since the
        previous look (the assembly thread may still be cutting frames from bytes the receive
        thread read before the end)."""
        s = self.stats()
        if s.receive_state in (_stats.ReceiveState.IDLE, _stats.ReceiveState.RUNNING):
            return None, False
        with self._intake.lock:
            arrived = self._intake.arrived
        snapshot = (s.frames_started, s.frames_handed_off, s.frames_delivered,
                    s.stream_packets, s.packets_assembled, arrived)
        over = (snapshot == quiet_since and s.frames_pending == 0 and
                s.frames_delivered == arrived and self._intake.frames.empty())
        return snapshot, over

    @property
    def frames_dropped(self):
        """Frames dropped because the queue was full."""
        with self._intake.lock:
            return self._intake.dropped

    @property
    def frames_arrived(self):
        """Frames the library handed to this Session, the dropped ones included."""
        with self._intake.lock:
            return self._intake.arrived

    # Counters.

    def stats(self) -> _stats.StreamStats:
        """The stream's counters (kavrel_get_stream_stats); any thread, at any time."""
        record = _stats.CStreamStats()
        record.size = ctypes.sizeof(record)
        answer = check_result("kavrel_get_stream_stats",
                              self._lib.kavrel_get_stream_stats(
                                  self._live_handle("kavrel_get_stream_stats"),
                                  ctypes.byref(record)))
        return _stats.from_record(record, answer)

    def frame_count(self) -> int:
        count = ctypes.c_uint64(0)
        check_result("kavrel_get_frame_count", self._lib.kavrel_get_frame_count(
            self._live_handle("kavrel_get_frame_count"), ctypes.byref(count)))
        return count.value

    def current_time(self) -> int:
        """The latest frame's time, seconds since 1970-01-01 UTC."""
        seconds = ctypes.c_uint32(0)
        check_result("kavrel_get_cur_time", self._lib.kavrel_get_cur_time(
            self._live_handle("kavrel_get_cur_time"), ctypes.byref(seconds)))
        return seconds.value

    # Recording.

    def start_recording(self, path: Union[str, os.PathLike], file_info: Union[bytes, str] = b"",
                        video_word3: int = 0, video_word4: int = 0,
                        audio_param: Optional[Sequence[int]] = None):
        """Starts the local record at path (kavrel_start_local_record). Waits, at most 2 s, for
        the stream's picture properties. file_info: up to 20 bytes for the record's header.
        audio_param: the 8 integers of the audio parameter record, or None."""
        if isinstance(file_info, str):
            file_info = file_info.encode()
        if len(file_info) > FILE_INFO_SIZE:
            raise ValueError("file_info takes at most %d bytes" % FILE_INFO_SIZE)
        info = file_info.ljust(FILE_INFO_SIZE, b"\0")
        param = None
        if audio_param is not None:
            if len(audio_param) != AUDIO_PARAM_VALUES:
                raise ValueError("audio_param takes %d integers" % AUDIO_PARAM_VALUES)
            param = _library.AudioParam((ctypes.c_int32 * AUDIO_PARAM_VALUES)(*audio_param))
        self._intake.record_finished.clear()
        check_result("kavrel_start_local_record", self._lib.kavrel_start_local_record(
            self._live_handle("kavrel_start_local_record"), os.fsencode(path), info,
            video_word3, video_word4, ctypes.byref(param) if param is not None else None),
            os.fspath(path))

    def stop_recording(self) -> int:
        """Finishes the record; gives its length in bytes as the library reported it."""
        check_result("kavrel_stop_local_record", self._lib.kavrel_stop_local_record(
            self._live_handle("kavrel_stop_local_record")))
        with self._intake.lock:
            return self._intake.record_length

    @property
    def recording(self) -> bool:
        return self._handle is not None and self._lib.kavrel_is_local_record(self._handle) == 1

    @property
    def record_length(self) -> int:
        """The record's length in bytes, as of the latest record notice."""
        with self._intake.lock:
            return self._intake.record_length

    # Talk-back.

    def send_audio(self, samples: bytes, tag: int = 0, rate: int = 8000, info_a: int = 16,
                   info_b: int = 1):
        """Sends one block of talk-back audio: 16-bit samples, at most 2048 bytes
        (kavrel_send_audio_data; the library refuses a longer block with KAVREL_FAILED)."""
        samples = bytes(samples)
        check_result("kavrel_send_audio_data", self._lib.kavrel_send_audio_data(
            self._live_handle("kavrel_send_audio_data"), samples, len(samples), tag, rate,
            info_a, info_b))


_now = time.monotonic

"""kavrel.stats - StreamStats, the stream's counters (KavrelStreamStats of
kavrel/kavrel_stream_stats.h).

The dataclass below is the one list of the record's fields in this package: the ctypes record
passed to kavrel_get_stream_stats is built from it (the C name of each field is its name in
camelCase; the first two are 32-bit, every later one an unsigned 64-bit count, as the header
lays them out). The record may grow at its end in later library versions; a field the library
did not fill (its record is shorter than this one) is None.

Once the stream is quiet
  packets_received = packets_assembled + every dropped_* field,
  frames_started = frames_handed_off + frames_evicted + frames_with_hole + frames_pending,
  frames_handed_off = frames_delivered + frames_gate_dropped + frames_bad_lengths
                      + frames_dropped_stopped.
On the TCP byte stream the packet fields stay 0 and the stream_* fields count instead.
"""
import ctypes
import dataclasses
import enum
from typing import Optional, Union


class ReceiveState(enum.IntEnum):
    IDLE = 0
    RUNNING = 1
    SERVER_CLOSED = 2  # ended by the server's close
    READ_FAILED = 3
    PARSE_ERROR = 4
    STOPPED = 5


Count = Optional[int]


@dataclasses.dataclass(frozen=True)
class StreamStats:
    """What one stream has seen since it started (see the top of the file)."""

    size: int  # the library's own record size, as it answered
    receive_state: Union[ReceiveState, int, None]
    packets_received: Count  # datagrams (from any host) or length-prefixed packets
    bytes_received: Count  # their bytes, or the TCP byte stream's
    tcp_reads: Count
    packets_assembled: Count
    dropped_too_short: Count
    dropped_shorter: Count
    dropped_longer: Count
    dropped_other_host: Count
    dropped_no_buffer: Count
    dropped_too_large: Count
    dropped_frame_too_large: Count
    dropped_index_outside: Count
    dropped_duplicate: Count
    frames_started: Count
    frames_handed_off: Count
    frames_delivered: Count  # to the player library or the decode callback
    frames_gate_held: Count
    frames_gate_dropped: Count
    frames_evicted: Count
    frames_with_hole: Count
    frames_bad_lengths: Count
    frames_dropped_stopped: Count
    frames_pending: Count
    stream_packets: Count
    stream_sequence_errors: Count
    stream_parse_errors: Count
    stream_markers: Count
    flow_events1: Count
    flow_events2: Count
    flow_events3: Count
    recorded_frames: Count
    recorded_bytes: Count
    last_frame_unix_ms: Count  # 0 before the first frame
    ms_since_last_frame: Count
    frames_before_key_frame: Count  # left out of a record: before its first key frame

    @property
    def packets_dropped(self):
        """Every dropped_* field added up (the unfilled ones count 0)."""
        return sum(getattr(self, f.name) or 0 for f in dataclasses.fields(self)
                   if f.name.startswith("dropped_"))


def c_name(name):
    """receive_state -> receiveState, flow_events1 -> flowEvents1."""
    head, *rest = name.split("_")
    return head + "".join(part[:1].upper() + part[1:] for part in rest)


_FIELDS = dataclasses.fields(StreamStats)


class CStreamStats(ctypes.Structure):
    """KavrelStreamStats as the C interface fills it."""

    _fields_ = [(c_name(f.name), ctypes.c_uint32 if k < 2 else ctypes.c_uint64)
                for k, f in enumerate(_FIELDS)]


# The header's size; a mismatch means the field list above went wrong.
STREAM_STATS_SIZE = 288
assert ctypes.sizeof(CStreamStats) == STREAM_STATS_SIZE, ctypes.sizeof(CStreamStats)


def from_record(record, answer):
    """The StreamStats of a record kavrel_get_stream_stats filled and answered answer for.

    The library fills the whole fields within the smaller of its size and ours; the rest are
    None. size is kept as the library's answer.
    """
    filled = min(answer, ctypes.sizeof(CStreamStats))
    values = {"size": answer}
    for f in _FIELDS[1:]:
        descriptor = getattr(CStreamStats, c_name(f.name))
        if descriptor.offset + descriptor.size <= filled:
            values[f.name] = getattr(record, c_name(f.name))
        else:
            values[f.name] = None
    state = values["receive_state"]
    if state is not None and state in ReceiveState._value2member_map_:
        values["receive_state"] = ReceiveState(state)
    return StreamStats(**values)

"""StreamStats: the record's layout against the C header, the filling of a shorter record, and
the counters' conservation laws after a real stream."""
import ctypes
import pathlib
import re
import time

import pytest

import kavrel
from kavrel import stats as kstats

HEADER = pathlib.Path(__file__).resolve().parents[2] / "include" / "kavrel" / \
    "kavrel_stream_stats.h"


def header_fields():
    """(type, name) of every field of KavrelStreamStats, in the header's order."""
    text = HEADER.read_text()
    body = re.search(r"typedef struct KavrelStreamStats \{(.*?)\} KavrelStreamStats;", text,
                     re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    return re.findall(r"\b(uint32_t|uint64_t)\s+(\w+)\s*;", body)


def test_record_mirrors_the_header_field_by_field():
    c_types = {"uint32_t": ctypes.c_uint32, "uint64_t": ctypes.c_uint64}
    expected = [(name, c_types[kind]) for kind, name in header_fields()]
    assert len(expected) > 30
    assert [(n, t) for n, t in kstats.CStreamStats._fields_] == expected
    assert ctypes.sizeof(kstats.CStreamStats) == kstats.STREAM_STATS_SIZE


@pytest.mark.parametrize("answer,last_filled", [
    ("ours", "frames_before_key_frame"),
    (16, "packets_received"),       # two 32-bit fields and one count
    (20, "packets_received"),       # half a field is not filled
    (8, "receive_state"),
    (280, "ms_since_last_frame"),   # an earlier library, before framesBeforeKeyFrame
    (400, "frames_before_key_frame"),   # a later library with a longer record
])
def test_fields_past_the_librarys_answer_are_none(answer, last_filled):
    record = kstats.CStreamStats()
    for k, (name, _) in enumerate(record._fields_):
        setattr(record, name, k + 1)
    size = ctypes.sizeof(record) if answer == "ours" else answer
    s = kstats.from_record(record, size)
    names = [f.name for f in kstats.dataclasses.fields(s)][1:]
    filled = names[:names.index(last_filled) + 1]
    assert s.size == size
    assert [getattr(s, n) is not None for n in names] == [n in filled for n in names]
    assert s.receive_state == kavrel.ReceiveState.SERVER_CLOSED  # the value 2 set above


@pytest.mark.parametrize("transport", ["udp", "prefixed", "tcp"])
def test_counters_obey_the_conservation_laws(nss_server, transport):
    server = nss_server("--transport", {"prefixed": "rp"}.get(transport, transport), "--fps", 0,
                        "--frames", 40, "--linger-ms", 0)
    with kavrel.Session("127.0.0.1", server.port, transport, request=b"ch1") as session:
        got = []
        for frame in session.frames(timeout=30):
            got.append(frame)
            if len(got) == 40:
                break
        session.stop()
        # The delivering thread counts a frame once its callback has returned, which may be
        # just after the iterator handed the frame on: read until the count has caught up.
        deadline = time.monotonic() + 30
        s = session.stats()
        while s.frames_delivered < len(got) and time.monotonic() < deadline:
            time.sleep(0.01)
            s = session.stats()
    assert s.size == kstats.STREAM_STATS_SIZE
    assert s.frames_delivered == len(got) == 40
    assert s.packets_received == s.packets_assembled + s.packets_dropped
    assert s.frames_started == (s.frames_handed_off + s.frames_evicted + s.frames_with_hole +
                                s.frames_pending)
    assert s.frames_handed_off == (s.frames_delivered + s.frames_gate_dropped +
                                   s.frames_bad_lengths + s.frames_dropped_stopped)
    assert s.bytes_received > 0 and s.last_frame_unix_ms > 0
    if transport == "tcp":
        assert s.packets_received == 0 and s.stream_packets > 0
    else:
        assert s.packets_received > 0 and s.stream_packets == 0

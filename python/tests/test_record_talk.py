"""Recording to a local file and talk-back audio, checked against what the library reports in
its notices and what the server logs as received."""
import os
import threading
import time

import pytest

import kavrel
from kavrel import ResultCode

AUDIO_HEADER = 16  # the talk-back message header ahead of the samples
AUDIO_TYPE = 0x1506


def recording_server(nss_server):
    return nss_server("--transport", "tcp", "--fps", 50, "--frames", 3000)


def test_record_notices_follow_the_file_and_the_last_gives_its_length(nss_server, tmp_path):
    server = recording_server(nss_server)
    notices = []
    enough = threading.Event()

    def on_notice(notice):
        notices.append(notice)
        if len(notices) >= 10:
            enough.set()

    path = tmp_path / "stream.avo"
    with kavrel.Session("127.0.0.1", server.port, "tcp", request=b"ch1",
                        on_record_notice=on_notice) as session:
        session.start_recording(path, file_info="kavrel-python", audio_param=[0] * 8)
        assert session.recording
        assert enough.wait(30), "%d record notices" % len(notices)
        length = session.stop_recording()
        assert not session.recording
        # A frame is counted as recorded once its notice has returned: read until the count
        # has caught up with the notices.
        deadline = time.monotonic() + 30
        recorded = session.stats().recorded_frames
        while recorded < sum(n.kind == kavrel.RECORD_APPENDED for n in notices) and \
                time.monotonic() < deadline:
            time.sleep(0.01)
            recorded = session.stats().recorded_frames
    appended = [n for n in notices if n.kind == kavrel.RECORD_APPENDED]
    finished = [n for n in notices if n.kind == kavrel.RECORD_FINISHED]
    assert len(finished) == 1 and notices[-1] is finished[0]
    assert length == finished[0].value == os.path.getsize(path)
    values = [n.value for n in appended]
    assert values == sorted(values) and values[-1] <= length
    assert len(appended) == recorded
    assert len({n.record_id for n in notices}) == 1


@pytest.mark.parametrize("case", ["already open", "folder missing", "file_info too long",
                                  "audio_param too short"])
def test_record_errors(nss_server, tmp_path, case):
    server = recording_server(nss_server)
    with kavrel.Session("127.0.0.1", server.port, "tcp", request=b"ch1") as session:
        if case == "already open":
            session.start_recording(tmp_path / "first.avo")
            with pytest.raises(kavrel.KavrelError) as caught:
                session.start_recording(tmp_path / "second.avo")
            assert caught.value.code == ResultCode.RECORD_ALREADY_OPEN
            session.stop_recording()
        elif case == "folder missing":
            with pytest.raises(kavrel.KavrelError) as caught:
                session.start_recording(tmp_path / "no-such-folder" / "x.avo")
            assert caught.value.code == ResultCode.RECORD_NOT_CREATED
            assert "no-such-folder" in str(caught.value)
        elif case == "file_info too long":
            with pytest.raises(ValueError):
                session.start_recording(tmp_path / "x.avo", file_info=b"x" * 21)
        else:
            with pytest.raises(ValueError):
                session.start_recording(tmp_path / "x.avo", audio_param=[1, 2])
        assert not session.recording


def test_record_without_picture_properties_raises_their_code(nss_server, tmp_path):
    server = nss_server("--transport", "udp", "--never-answer", "--linger-ms", -1)
    with kavrel.Session("127.0.0.1", server.port, "udp", request=b"ch1") as session:
        with pytest.raises(kavrel.KavrelError) as caught:
            session.start_recording(tmp_path / "x.avo")
    assert caught.value.code == ResultCode.NO_PICTURE_PROPERTIES


def samples(*values):
    return b"".join(v.to_bytes(2, "little") for v in values)


# Name, samples, tag, rate, info_a, info_b; then what the message carries: every other sample
# at half the rate, and the low byte of each info value.
TALK_BLOCKS = [
    ("four samples", samples(1, 2, 3, 4), 0x21, 16000, 0x0110, 0x0207, samples(1, 3), 8000,
     0x10, 0x07),
    ("2048 bytes", samples(*range(1024)), 1, 11025, 0xFFFF, 0, samples(*range(0, 1024, 2)), 5512,
     0xFF, 0x00),
    ("empty", b"", 3, 1, 5, 6, b"", 0, 5, 6),
]


def audio_message(sequence, payload, tag, rate, info_a, info_b):
    size = AUDIO_HEADER + len(payload)
    return (b"\x00\x01" + AUDIO_TYPE.to_bytes(2, "little") + sequence.to_bytes(2, "little") +
            size.to_bytes(2, "little") + bytes([tag]) + rate.to_bytes(4, "little") +
            bytes([info_a, info_b, 0]) + payload)


@pytest.mark.parametrize("transport,server_transport",
                         [("udp", "udp"), ("prefixed", "rp"), ("tcp", "tcp")])
def test_talk_back_reaches_the_server_numbered_in_order(nss_server, transport,
                                                        server_transport):
    server = nss_server("--transport", server_transport, "--never-answer", "--linger-ms", -1)
    with kavrel.Session("127.0.0.1", server.port, transport, request=b"talk",
                        request_value=1) as session:
        for _, data, tag, rate, info_a, info_b, *_ in TALK_BLOCKS:
            session.send_audio(data, tag, rate, info_a, info_b)
        with pytest.raises(kavrel.KavrelError) as caught:
            session.send_audio(b"\0" * 2049)  # over the 2048 bytes of a block
        assert caught.value.code == ResultCode.FAILED
        server.wait_for(lambda e: e.get("kind") == "audio", count=len(TALK_BLOCKS))
    got = [bytes.fromhex(m["hex"]) for m in server.messages("audio")]
    expected = [audio_message(k + 1, payload, tag, sent_rate, a, b)
                for k, (_, _, tag, _, _, _, payload, sent_rate, a, b) in enumerate(TALK_BLOCKS)]
    assert got == expected

"""Session's errors, results and lifetime: codes the library answers arrive as KavrelError with
that code, and a closed session leaves no thread or descriptor behind."""
import os
import pathlib
import threading

import pytest

import kavrel
from kavrel import ResultCode


def test_unknown_transport_is_refused_before_any_call():
    with pytest.raises(ValueError, match="udp"):
        kavrel.Session("127.0.0.1", 1, "sctp")


@pytest.mark.parametrize("transport", ["tcp", "prefixed"])
def test_refused_connection_raises_with_the_failed_call(closed_port, transport):
    with pytest.raises(kavrel.KavrelError) as caught:
        kavrel.Session("127.0.0.1", closed_port, transport, request=b"ch1")
    assert caught.value.code == ResultCode.FAILED
    assert caught.value.function == "kavrel_start"
    assert str(closed_port) in str(caught.value)


def test_error_names_an_unknown_code_by_its_number():
    error = kavrel.KavrelError("kavrel_x", -12345)
    assert error.code == -12345 and "-12345" in str(error)
    assert kavrel.KavrelError("kavrel_x", -300).code is ResultCode.RECORD_ALREADY_OPEN


def tasks_and_descriptors():
    return (len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd")))


@pytest.mark.skipif(not pathlib.Path("/proc/self/task").exists(), reason="needs /proc")
def test_close_leaves_no_thread_or_descriptor(nss_server):
    server = nss_server("--transport", "tcp", "--fps", 50, "--frames", 500)
    before = tasks_and_descriptors()
    session = kavrel.Session("127.0.0.1", server.port, "tcp", request=b"ch1")
    assert session.next_frame(timeout=30) is not None
    session.close()
    session.close()  # idempotent
    assert tasks_and_descriptors() == before
    assert session.closed


def test_calls_on_a_closed_session_raise_no_session(nss_server):
    server = nss_server("--transport", "udp", "--never-answer", "--linger-ms", -1)
    session = kavrel.Session("127.0.0.1", server.port, "udp")
    session.close()
    for call in (session.stats, session.frame_count, session.stop_recording,
                 lambda: session.send_audio(b"\0\0")):
        with pytest.raises(kavrel.KavrelError) as caught:
            call()
        assert caught.value.code == ResultCode.NO_SESSION
    assert session.next_frame(timeout=1) is None
    assert not session.recording


class Boom(Exception):
    pass


def test_an_exception_in_on_frame_is_raised_at_close(nss_server):
    server = nss_server("--transport", "tcp", "--fps", 50, "--frames", 500)
    raised = threading.Event()

    def on_frame(frame):
        raised.set()
        raise Boom(frame.info.seconds)

    session = kavrel.Session("127.0.0.1", server.port, "tcp", request=b"ch1", on_frame=on_frame)
    assert raised.wait(30)
    with pytest.raises(Boom):
        session.close()
    assert session.closed


def test_close_from_a_callback_is_refused(nss_server):
    server = nss_server("--transport", "tcp", "--fps", 50, "--frames", 500)
    holder, answers = [], []
    answered = threading.Event()

    def on_frame(frame):
        if holder and not answered.is_set():
            try:
                holder[0].close()
            except RuntimeError as error:
                answers.append(error)
            answered.set()

    with kavrel.Session("127.0.0.1", server.port, "tcp", request=b"ch1",
                        on_frame=on_frame) as session:
        holder.append(session)
        assert answered.wait(30)
        holder.clear()
    assert len(answers) == 1


@pytest.mark.parametrize("frame_buffer,accepted", [((8, 262144), True), ((0, 0), False)])
def test_frame_buffer_setting(nss_server, frame_buffer, accepted):
    server = nss_server("--transport", "udp", "--fps", 50, "--frames", 100)
    if accepted:
        with kavrel.Session("127.0.0.1", server.port, "udp", request=b"ch1",
                            frame_buffer=frame_buffer) as session:
            assert session.next_frame(timeout=30) is not None
    else:
        with pytest.raises(kavrel.KavrelError) as caught:
            kavrel.Session("127.0.0.1", server.port, "udp", frame_buffer=frame_buffer)
        assert caught.value.function == "kavrel_set_frame_buffer"


def test_delivery_on_the_receive_thread(nss_server):
    server = nss_server("--transport", "udp", "--fps", 50, "--frames", 100)
    with kavrel.Session("127.0.0.1", server.port, "udp", request=b"ch1",
                        deliver_on_receive_thread=True) as session:
        # The library counts a frame once its callback has returned: the second frame's
        # callback comes after the first one's count on the one delivering thread.
        assert session.next_frame(timeout=30) is not None
        assert session.next_frame(timeout=30) is not None
        assert session.frame_count() >= 1 and session.stats().frames_delivered >= 1

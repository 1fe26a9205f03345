"""Frames through a Session: the iterator, the callback and the bounded queue, on every
transport, checked byte for byte against the server's synthetic stream."""
import threading
import time

import pytest

import kavrel
import synthetic

FPS = 50
VIDEO_BYTES = 3000
WANTED = 20
WAIT_S = 30  # generous bound for a frame to arrive

# Session transport name, the server's name for it.
TRANSPORTS = [("udp", "udp"), ("tcp", "tcp"), ("prefixed", "rp"), ("rp", "rp")]


def stream_server(nss_server, server_transport, frames=150, fps=FPS):
    return nss_server("--transport", server_transport, "--fps", fps, "--frames", frames,
                      "--video-bytes", VIDEO_BYTES)


@pytest.mark.parametrize("transport,server_transport", TRANSPORTS)
def test_iterator_yields_the_servers_frames_as_copies(nss_server, transport, server_transport):
    server = stream_server(nss_server, server_transport)
    kept = []
    with kavrel.Session("127.0.0.1", server.port, transport, request=b"ch1") as session:
        assert session.transport == ("prefixed" if transport == "rp" else transport)
        for frame in session.frames(timeout=WAIT_S):
            kept.append(frame)
            if len(kept) == WANTED:
                break
    # Checked after the release: the bytes are the Session's own, not the library's buffers.
    assert len(kept) == WANTED
    assert [synthetic.mismatch(f, FPS, VIDEO_BYTES) for f in kept] == [None] * WANTED
    indices = [synthetic.index_of(f.info, FPS) for f in kept]
    assert indices == sorted(set(indices)), "frames repeated or out of order"
    assert all(f.video == f.data and f.audio == b"" for f in kept)


@pytest.mark.parametrize("transport,server_transport", TRANSPORTS[:3])
def test_callback_gets_each_frame_on_a_library_thread(nss_server, transport, server_transport):
    server = stream_server(nss_server, server_transport)
    got, threads = [], set()
    enough = threading.Event()

    def on_frame(frame):
        got.append(frame)
        threads.add(threading.get_ident())
        if len(got) >= WANTED:
            enough.set()

    with kavrel.Session("127.0.0.1", server.port, transport, request=b"ch1", play_handle=7,
                        on_frame=on_frame) as session:
        assert enough.wait(WAIT_S), "%d frames came" % len(got)
        session.stop()
        with pytest.raises(RuntimeError):
            session.next_frame()  # frames go to on_frame, not to a queue
        # A frame is counted once its callback has returned: one still in on_frame at the stop
        # is counted a moment later.
        deadline = time.monotonic() + WAIT_S
        delivered = session.stats().frames_delivered
        while delivered < len(got) and time.monotonic() < deadline:
            time.sleep(0.01)
            delivered = session.stats().frames_delivered
    assert len(got) == delivered  # stopped: nothing came after the count was taken
    assert threading.get_ident() not in threads
    assert {f.play_handle for f in got} == {7}
    assert [synthetic.mismatch(f, FPS, VIDEO_BYTES) for f in got] == [None] * len(got)


def test_tcp_iteration_ends_once_the_server_closed_and_all_was_delivered(nss_server):
    frames = 30
    server = nss_server("--transport", "tcp", "--fps", 0, "--frames", frames, "--video-bytes",
                        VIDEO_BYTES, "--linger-ms", 0)
    with kavrel.Session("127.0.0.1", server.port, "tcp", request=b"ch1") as session:
        got = list(session.frames(timeout=WAIT_S))
        stats = session.stats()
    done = server.wait_for(lambda e: e.get("event") == "done")
    assert len(got) == done["frames_sent"] == frames
    assert stats.receive_state == kavrel.ReceiveState.SERVER_CLOSED
    assert [synthetic.mismatch(f, 0, VIDEO_BYTES) for f in got] == [None] * frames


def test_full_queue_drops_the_newest_frames_and_counts_them(nss_server):
    frames, queue_frames = 40, 3
    server = nss_server("--transport", "tcp", "--fps", 0, "--frames", frames, "--video-bytes",
                        VIDEO_BYTES, "--linger-ms", 0)
    all_arrived = threading.Event()
    with kavrel.Session("127.0.0.1", server.port, "tcp", request=b"ch1",
                        queue_frames=queue_frames) as session:
        # Nothing is read until every frame has reached the Session.
        server.wait_for(lambda e: e.get("event") == "done")
        for _ in range(WAIT_S * 10):
            if session.frames_arrived == frames:
                all_arrived.set()
                break
            all_arrived.wait(0.1)
        assert all_arrived.is_set(), "%d of %d frames arrived" % (session.frames_arrived, frames)
        got = list(session.frames(timeout=WAIT_S))
        assert session.frames_dropped == frames - queue_frames
        assert session.stats().frames_delivered == len(got) + session.frames_dropped
    # The oldest were kept: the first frames of the stream, in order.
    assert [synthetic.index_of(f.info, 0) for f in got] == list(range(queue_frames))


def test_next_frame_times_out_when_the_server_sends_nothing(nss_server):
    server = nss_server("--transport", "udp", "--never-answer", "--linger-ms", -1)
    with kavrel.Session("127.0.0.1", server.port, "udp", request=b"ch1") as session:
        with pytest.raises(TimeoutError):
            session.next_frame(timeout=0.3)


def test_iteration_ends_when_another_thread_stops_the_session(nss_server):
    server = nss_server("--transport", "udp", "--never-answer", "--linger-ms", -1)
    with kavrel.Session("127.0.0.1", server.port, "udp", request=b"ch1") as session:
        server.wait_for(lambda e: e.get("kind") == "request")
        stopper = threading.Thread(target=session.stop)
        stopper.start()
        assert list(session.frames()) == []  # returns, with no timeout of its own
        stopper.join()

"""The synthetic stream nss-server sends (tools/nss-server/SyntheticStream.h), rebuilt here so
that the tests compare every frame with what the server must have sent."""
VIDEO_INFO = (0x0102, 0x0304, 0x0506)
DEFAULT_START_TIME = 1767225600  # 2026-01-01 00:00:00 UTC
FLAT_OUT_RATE = 25  # the timestamp rate of a stream sent with --fps 0


def body(index, length):
    return bytes((index * 131 + k * 7) & 0xFF for k in range(length))


def index_of(info, fps, start_time=DEFAULT_START_TIME):
    rate = fps or FLAT_OUT_RATE
    return (info.seconds - start_time) * rate + info.sub_second * rate // 1000


def mismatch(frame, fps, video_bytes):
    """Why frame is not a frame of the stream (None when it is one)."""
    info = frame.info
    index = index_of(info, fps)
    if (info.video_info1, info.video_info2, info.video_info3) != VIDEO_INFO:
        return "frame %d: video info %r" % (index, (info.video_info1, info.video_info2,
                                                    info.video_info3))
    if (info.video_length, info.audio_length) != (video_bytes, 0):
        return "frame %d: lengths %d+%d" % (index, info.video_length, info.audio_length)
    if frame.data != body(index, video_bytes):
        return "frame %d: bytes differ" % index
    return None

"""A camera's audio re-served over RTSP where its coding is configured: the RTSP stream has an
audio stream of that coding beside the video, and the tone nss-server sends comes out at its
pitch. A camera without an audio coding, or one whose stream has no audio, stays video only."""

import array
import json
import subprocess

from conftest import FFMPEG, FFPROBE, WAIT, camera_yaml, config_yaml

TONE_HZ = 440

# (camera, nss-server audio options, the camera's audio keys, ffprobe's audio codec and rate;
# None: the RTSP stream has video only)
CAMERAS = [
    ("mulaw", ("--audio", "tone:%d" % TONE_HZ, "--audio-coding", "mulaw"),
     {"audio_coding": "mulaw"}, ("pcm_mulaw", 8000)),
    ("alaw", ("--audio", "tone:%d" % TONE_HZ, "--audio-coding", "alaw"),
     {"audio_coding": "alaw"}, ("pcm_alaw", 8000)),
    # L16 on the wire is big-endian: the gateway turns the camera's S16LE round.
    ("pcm16k", ("--audio", "tone:%d" % TONE_HZ, "--audio-coding", "s16le", "--audio-rate",
                "16000"), {"audio_coding": "s16le", "audio_rate": 16000}, ("pcm_s16be", 16000)),
    # Audio in the stream, but nobody said its coding: not carried.
    ("silent", ("--audio", "tone:%d" % TONE_HZ), {}, None),
    # A coding said for a stream that has no audio: the media must not wait for it for ever.
    ("noaudio", (), {"audio_coding": "mulaw"}, None),
]


def streams(url):
    """(codec_type, codec_name, sample_rate) of each stream at url."""
    result = subprocess.run(
        [FFPROBE, "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
         "stream=codec_type,codec_name,sample_rate", "-of", "json", url],
        capture_output=True, timeout=WAIT)
    assert result.returncode == 0, "ffprobe %s: %s" % (url, result.stderr.decode())
    return [(s["codec_type"], s["codec_name"], int(s.get("sample_rate", 0)))
            for s in json.loads(result.stdout)["streams"]]


def capture_audio(url):
    """ffmpeg taking 2 s of the audio at url as 8 kHz mono 16-bit samples."""
    return subprocess.Popen(
        [FFMPEG, "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-map", "0:a", "-t", "2",
         "-f", "s16le", "-ac", "1", "-ar", "8000", "-"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def zero_crossing_hz(raw, rate=8000):
    """The frequency of a tone from its rising zero crossings (each placed between its two
    samples), over all of raw."""
    samples = array.array("h")
    samples.frombytes(raw[:len(raw) // 2 * 2])
    rising = [i - 1 + -samples[i - 1] / (samples[i] - samples[i - 1])
              for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    assert len(rising) > 100, "no tone: %d crossings in %d samples, peak %d" % (
        len(rising), len(samples), max(map(abs, samples), default=0))
    return (len(rising) - 1) * rate / (rising[-1] - rising[0])


def test_audio_goes_over_rtsp_where_its_coding_is_known(servers, gateway):
    cams = [(name, servers(transport="udp", audio=audio), keys, expected)
            for name, audio, keys, expected in CAMERAS]
    g = gateway(config_yaml(*(camera_yaml(name, server, **keys)
                              for name, server, keys, _ in cams)))
    for name, _, _, _ in cams:
        g.log.wait_for(r"camera %s: streaming" % name)

    captures = {}
    for name, _, _, expected in cams:
        mark = g.log.count()
        found = streams(g.url(name))
        want = [("video", "h264", 0)]
        if expected is not None:
            want.append(("audio",) + expected)
        assert found == want, name
        if expected is not None:
            # The capture is the media's next viewer: it comes once ffprobe's media has ended,
            # not while it is being let go. The captures of the cameras run at once.
            g.log.wait_for(r"camera %s: RTSP media ended" % name, mark)
            captures[name] = capture_audio(g.url(name))
    g.log.wait_for(r"camera noaudio: no audio from the camera within \d+ ms: the RTSP media "
                   r"carries video only")

    for name, capture in captures.items():
        try:
            raw, err = capture.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            capture.kill()
            capture.communicate()
            raise AssertionError("%s: no 2 s of audio within %.0f s" % (name, WAIT))
        assert capture.returncode == 0, "%s: %s" % (name, err.decode())
        assert len(raw) >= 8000 * 2 * 3 // 2, "%s: %d bytes of audio" % (name, len(raw))
        hz = zero_crossing_hz(raw)
        print("%s: %.3f Hz" % (name, hz))
        assert abs(hz - TONE_HZ) <= TONE_HZ * 0.01, "%s: %.3f Hz" % (name, hz)

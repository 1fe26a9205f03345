#!/usr/bin/env python3
"""gst-inspect-1.0 finds kavrelsrc through GST_PLUGIN_PATH and lists its pads and properties."""
import subprocess
import sys

PROPERTIES = ["server", "port", "transport", "local-port", "request", "request-value",
              "protocol-version", "slot-count", "slot-size", "record-location", "playback",
              "timeout", "latency", "queue-size", "stats", "stream-stats", "is-live",
              "audio-coding", "audio-rate", "audio-channels"]
TEXTS = ["Kavrel source", "SRC template: 'src'", "SRC template: 'audio'", "Availability: Sometimes",
         "video/x-h264", "video/x-h265", "image/jpeg", '(0): udp', '(1): tcp', '(2): prefixed',
         "audio/x-mulaw", '(2): mulaw', '(3): s16le']


def main():
    inspect = sys.argv[1]
    run = subprocess.run([inspect, "kavrelsrc"], capture_output=True, text=True, timeout=100)
    if run.returncode != 0:
        sys.exit(f"gst-inspect-1.0 kavrelsrc failed ({run.returncode}):\n{run.stdout}{run.stderr}")
    text = run.stdout
    # Properties appear as "  name   : blurb" in the "Element Properties" section.
    props = {line.split(":")[0].strip() for line in text.splitlines()
             if line.startswith("  ") and not line.startswith("   ") and " : " in line}
    missing = [p for p in PROPERTIES if p not in props] + [t for t in TEXTS if t not in text]
    if missing:
        sys.exit(f"missing from gst-inspect-1.0 kavrelsrc: {missing}\n{text}")
    print(f"kavrelsrc: {len(props)} properties listed")


if __name__ == "__main__":
    main()

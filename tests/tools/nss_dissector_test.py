#!/usr/bin/env python3
"""The Wireshark dissector against what the local media server put on the wire.

For each transport, scripts/capture.sh records two sessions on loopback: kavrel-cli playing a
stream (with the request and, after 10 seconds, a heartbeat or keep-alive) and kavrel-cli
sending talk-back audio; over UDP also two clients of one server at once, each with its own
request and heartbeats. nss-server reports every packet and frame header it sent (--log-sent)
and every message it received (with its bytes and the sender's port). tshark dissects each
capture with tools/wireshark/nss.lua by the port preferences and by the heuristics alone, each
in one pass and in two (tshark -2, whose first pass runs without a tree); each nss.* field, in
capture order, must equal the server's account.

Exit 0 passed, 1 failed, 77 skipped (no tshark with Lua, or no capturing on lo here).
"""
import argparse
import concurrent.futures
import datetime
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import wave

SKIP = 77
AGGREGATOR = "|"

# The play sessions: a stream that ends well before the client stops, so that every packet
# the server sent is in the capture, and faults that the dissector must follow.
PLAY_SERVER_ARGS = {
    "udp": ["--frames", "40", "--fps", "25", "--video-bytes", "200-6000", "--audio-bytes",
            "0-320", "--seed", "3", "--loss", "0.05", "--reorder", "0.1", "--duplicate",
            "0.05"],
    # Small packets: frames of more than 256 packets use the high bits of index and count.
    "rp": ["--frames", "20", "--fps", "25", "--video-bytes", "200-12000", "--audio-bytes",
           "0-320", "--seed", "4", "--payload", "34", "--reorder", "0.1", "--duplicate",
           "0.05"],
    # Writes cut at random sizes, so that packets straddle TCP segments; the server starts
    # every frame in a new packet, so packets shorter than a frame header make it straddle them.
    "tcp": ["--frames", "40", "--fps", "25", "--video-bytes", "1-1500", "--audio-bytes",
            "0-320", "--seed", "5", "--payload", "20", "--sections", "3", "--section-gap",
            "7", "--cut-writes", "--cut-max", "700", "--empty-every", "5", "--flush-every",
            "4"],
}
PLAY_SECONDS = 12  # the first heartbeat or keep-alive leaves 10 seconds after the request

MESSAGE_KINDS = {"request", "heartbeat", "keepalive", "audio"}
PACKET_FIELDS = ["nss.frame_id", "nss.frame_length", "nss.packet_index", "nss.packet_count"]
STREAM_FIELDS = ["nss.sequence", "nss.marker.end_word", "nss.marker.status"]
HEADER_FIELDS = ["nss.frame.video_info1", "nss.frame.video_info2", "nss.frame.video_info3",
                 "nss.frame.seconds", "nss.frame.subsecond", "nss.frame.video_length",
                 "nss.frame.audio_length", "nss.frame.end_flag", "nss.frame.size"]
MESSAGE_FIELDS = ["nss.msg.type", "nss.msg.length", "nss.request.text", "nss.request.value",
                  "nss.request.stream_flag", "nss.request.extended_flag", "nss.audio.seq",
                  "nss.audio.tag", "nss.audio.rate", "nss.audio.info_a", "nss.audio.info_b",
                  "nss.audio.payload_length"]
ALL_FIELDS = (["nss.kind", "nss.payload_length", "nss.sequence_expected", "nss.frame.time"] +
              PACKET_FIELDS + STREAM_FIELDS + HEADER_FIELDS + MESSAGE_FIELDS)


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(SKIP)


def write_wav(path):
    """Half a second of a 16-bit ramp at 8000 Hz: 8000 bytes, four talk-back blocks."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"".join(struct.pack("<h", (i * 37) % 30000 - 15000) for i in range(4000)))


def free_udp_ports(count):
    """Ports the system picks for UDP on loopback, released again for the clients to bind."""
    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def two_clients(work, cli, ports):
    """A stand-in for kavrel-cli that runs two of them at once, each receiving on its own port
    (the socket its request leaves from; the heartbeats leave from another)."""
    path = os.path.join(work, "two-clients.sh")
    with open(path, "w") as f:
        f.write("#!/usr/bin/env bash\n"
                f'"{cli}" "$@" --local-port {ports[0]} & first=$!\n'
                f'"{cli}" "$@" --local-port {ports[1]}\n'
                'wait "$first"\n')
    os.chmod(path, 0o755)
    return path


def capture(args, work, transport, kind):
    """kind: play, talk, or two (two clients of one server playing)."""
    name = f"{transport}-{kind}"
    pcap = os.path.join(work, name + ".pcapng")
    events = os.path.join(work, name + ".jsonl")
    cli = args.cli
    if kind == "two":
        cli = two_clients(work, args.cli, args.client_ports)
    command = ["bash", os.path.join(args.source_dir, "scripts", "capture.sh"), "--transport",
               transport, "--out", pcap, "--events", events, "--server-bin", args.server,
               "--cli-bin", cli]
    if kind == "talk":
        command += ["--talk", os.path.join(work, "talk.wav"), "--", "--never-answer",
                    "--log-sent"]
    else:
        command += ["--seconds", str(PLAY_SECONDS), "--", "--log-sent"] + \
            PLAY_SERVER_ARGS[transport]
    run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    return name, transport, pcap, events, run


def dissect(args, pcap, prefs, two_pass):
    command = ["tshark", "-n"] + (["-2"] if two_pass else []) + ["-r", pcap, "-X",
               "lua_script:" + os.path.join(args.source_dir, "tools", "wireshark", "nss.lua"),
               "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=" + AGGREGATOR,
               "-E", "separator=/t"]
    for pref in prefs:
        command += ["-o", pref]
    for field in ALL_FIELDS:
        command += ["-e", field]
    run = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if run.returncode != 0 or "Lua: Error" in run.stderr or "[Lua Error" in run.stdout:
        raise AssertionError(f"tshark failed on {pcap}:\n{run.stderr}\n{run.stdout[:2000]}")
    values = {field: [] for field in ALL_FIELDS}
    for line in run.stdout.splitlines():
        for field, text in zip(ALL_FIELDS, line.split("\t")):
            if text:
                values[field] += text.split(AGGREGATOR)
    return values


def expected_from_events(path, transport, request_ports=None):
    """What the server sent and received, as the dissector should show it. request_ports: the
    clients' receiving ports, whose first request each begins a session; without them the
    server's own account of which message is the request holds."""
    lines = [json.loads(line) for line in open(path) if line.startswith("{")]
    frames = {}  # frame index -> header line
    exp = {field: [] for field in ALL_FIELDS}
    packet_kinds, message_kinds, headers = [], [], []
    requested_from = set()
    for line in lines:
        event = line["event"]
        if event == "frame":
            frames[line["index"]] = line
            if transport == "tcp":
                headers.append(line)
        elif event == "sent" and "sequence" in line:
            marker = line["sequence"] == 0
            packet_kinds.append("marker" if marker else "data")
            exp["nss.payload_length"].append(line["payload"])
            exp["nss.sequence"].append(line["sequence"])
            if marker:
                exp["nss.marker.end_word"].append(line["end_word"])
                exp["nss.marker.status"].append(line["status_word"])
        elif event == "sent":
            packet_kinds.append("packet")
            exp["nss.payload_length"].append(line["payload"])
            exp["nss.frame_id"].append(line["frame_id"])
            exp["nss.frame_length"].append(line["frame_length"])
            exp["nss.packet_index"].append(line["index"])
            exp["nss.packet_count"].append(line["count"])
            if line["index"] == 0 and line["frame_length"] > 39 and line["payload"] >= 34:
                headers.append(frames[line["frame_id"] - 1])
        elif event == "message":
            kind = line["kind"]
            if request_ports is not None and kind in ("request", "heartbeat"):
                first = line["port"] in request_ports and line["port"] not in requested_from
                requested_from.add(line["port"])
                kind = "request" if first else "heartbeat"
            message_kinds.append(kind)
            m = bytes.fromhex(line["hex"])
            exp["nss.msg.type"].append(f"0x{line['type']:04x}")
            exp["nss.msg.length"].append(line["length"])
            if line["kind"] == "audio":
                exp["nss.audio.seq"].append(struct.unpack_from("<H", m, 4)[0] & 0x7FFF)
                exp["nss.audio.tag"].append(m[8])
                exp["nss.audio.rate"].append(struct.unpack_from("<I", m, 9)[0])
                exp["nss.audio.info_a"].append(m[13])
                exp["nss.audio.info_b"].append(m[14])
                exp["nss.audio.payload_length"].append(len(m) - 16)
            else:
                exp["nss.request.text"].append(m[8:28].split(b"\0")[0].decode())
                exp["nss.request.value"].append(struct.unpack_from("<I", m, 28)[0])
                exp["nss.request.stream_flag"].append(m[38])
                exp["nss.request.extended_flag"].append(m[39])
    for h in headers:
        for field, value in zip(HEADER_FIELDS, h["video_info"] + [
                h["seconds"], h["subsecond"], h["video_length"], h["audio_length"],
                h["end_flag"], 24 + h["video_length"] + h["audio_length"]]):
            exp[field].append(f"0x{value:04x}" if "video_info" in field else value)
        time = datetime.datetime.fromtimestamp(h["seconds"], datetime.timezone.utc)
        exp["nss.frame.time"].append(
            f"{time:%b} {time.day:2d}, {time:%Y %H:%M:%S}.{h['subsecond'] * 1000000:09d} UTC")
    return exp, packet_kinds, message_kinds


def straddling_headers(path):
    """Frame headers of the byte stream that begin in one data packet and end in another."""
    lines = [json.loads(line) for line in open(path) if line.startswith("{")]
    borders, at = set(), 0
    for line in lines:
        if line["event"] == "sent" and line.get("sequence", 0) != 0:
            at += line["payload"]
            borders.add(at)
    count, start = 0, 0
    for line in lines:
        if line["event"] == "frame":
            count += any(b in borders for b in range(start + 1, start + 24))
            start += 24 + line["video_length"] + line["audio_length"]
    return count


def compare(name, got, exp, packet_kinds, message_kinds):
    problems = []
    kinds = got.pop("nss.kind")
    got_packets = [k for k in kinds if k not in MESSAGE_KINDS]
    got_messages = [k for k in kinds if k in MESSAGE_KINDS]
    if got_packets != packet_kinds:
        problems.append(f"packet kinds: {len(got_packets)} dissected, {len(packet_kinds)} sent")
    if got_messages != message_kinds:
        problems.append(f"message kinds: dissected {got_messages}, server saw {message_kinds}")
    for field in ALL_FIELDS[1:]:
        want = [str(v) for v in exp[field]]
        if got[field] != want:
            at = next((i for i, (a, b) in enumerate(zip(got[field], want)) if a != b),
                      min(len(got[field]), len(want)))
            problems.append(f"{field}: {len(got[field])} values, {len(want)} expected; first "
                            f"difference at {at}: {got[field][at:at + 3]} vs {want[at:at + 3]}")
    return [f"{name}: {p}" for p in problems]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--cli", required=True)
    args = parser.parse_args()

    if shutil.which("tshark") is None:
        skip("tshark is not installed (scripts/install-deps.sh installs it)")
    version = subprocess.run(["tshark", "-v"], capture_output=True, text=True).stdout
    if "with Lua" not in version:
        skip("this tshark is built without Lua")

    work = tempfile.mkdtemp(prefix="nss-dissector-")
    try:
        write_wav(os.path.join(work, "talk.wav"))
        args.client_ports = free_udp_ports(2)
        jobs = [(t, kind) for t in ("udp", "rp", "tcp") for kind in ("play", "talk")]
        jobs.append(("udp", "two"))
        with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
            runs = list(pool.map(lambda job: capture(args, work, *job), jobs))
        for name, _, _, _, run in runs:
            if run.returncode == 3:
                skip(f"cannot capture on loopback here: {run.stderr.strip()}")
            if run.returncode != 0:
                print(f"FAIL: capture.sh ({name}) exit {run.returncode}:\n{run.stderr}")
                return 1

        def expected(name, transport, events):
            ports = args.client_ports if name.endswith("-two") else None
            return expected_from_events(events, transport, ports)

        problems = []
        for name, transport, pcap, events, _ in runs:
            exp, packet_kinds, message_kinds = expected(name, transport, events)
            repeats = "heartbeat" if transport == "udp" else "keepalive"
            if name.endswith("-two"):
                if message_kinds.count("request") != 2 or repeats not in message_kinds:
                    problems.append(f"{name}: server saw {message_kinds}, not two clients' "
                                    f"requests and heartbeats")
            elif "talk" in name:
                if message_kinds.count("audio") != 4:
                    problems.append(f"{name}: server saw {message_kinds}, not four audio blocks")
            else:
                if repeats not in message_kinds or not packet_kinds:
                    problems.append(f"{name}: server saw no {repeats} or sent nothing: "
                                    f"{message_kinds}, {len(packet_kinds)} packets")
                if transport != "tcp" and len(set(exp["nss.packet_count"])) < 2:
                    problems.append(f"{name}: frames of one size only; the test needs several")
                if transport == "rp" and max(exp["nss.packet_index"]) < 256:
                    problems.append(f"{name}: no frame of more than 256 packets")
                if transport == "tcp" and straddling_headers(events) == 0:
                    problems.append(f"{name}: no frame header across two stream packets")
            port = json.loads(open(events).readline())["port"]
            pref = {"udp": "nss.udp_ports", "rp": "nss.tcp_packet_ports",
                    "tcp": "nss.tcp_stream_ports"}[transport]
            # By the port preference, and by the heuristics alone, tried ahead of other
            # dissectors' port registrations (the system picked the ports, which may belong to
            # another protocol).
            ways = [("port preference", [f"{pref}:{port}"]),
                    ("heuristic", ["udp.try_heuristic_first:TRUE",
                                   "tcp.try_heuristic_first:TRUE"])]
            for way, prefs in ways:
                for two_pass in (False, True):
                    got = dissect(args, pcap, prefs, two_pass)
                    label = f"{name} ({way}, {'two passes' if two_pass else 'one pass'})"
                    problems += compare(label, got, exp, packet_kinds, message_kinds)
        if problems:
            print("FAIL:\n  " + "\n  ".join(problems))
            return 1
        for name, transport, _, events, _ in runs:
            exp, packet_kinds, message_kinds = expected(name, transport, events)
            print(f"ok {name}: {len(packet_kinds)} packets, {len(exp['nss.frame.seconds'])} "
                  f"frame headers, messages {message_kinds}")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

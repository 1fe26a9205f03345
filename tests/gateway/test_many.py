"""Sixteen cameras in one gateway for a minute: nothing lost on any of them, the gateway's CPU per
camera (printed), and every thread and descriptor given back once a reload has removed them."""

import os
import time

from conftest import WAIT, camera_yaml, config_yaml

CAMERAS = 16
MINUTE = 60.0
# nss-server keeps one session per UDP client that asks with its own request value (and one per
# TCP connection), so two servers serve the sixteen cameras: half over UDP, half over
# length-prefixed TCP.
TRANSPORTS = ("udp", "rp")
# What a gateway with no cameras may keep beyond its first figures: idle threads of GLib's
# shared pool and descriptors that GStreamer opens once (they go after its idle time, 15 s).
THREAD_SLACK = 4
FD_SLACK = 4



def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of stat(5), counted from the state (field 3)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def settled(pid, timeout=WAIT):
    """Threads and descriptors once they have stopped changing for a second."""
    deadline = time.monotonic() + timeout
    last = (threads(pid), fds(pid))
    while time.monotonic() < deadline:
        time.sleep(1.0)
        now = (threads(pid), fds(pid))
        if now == last:
            return now
        last = now
    return last


def test_sixteen_cameras_for_a_minute(servers, gateway, capsys):
    nss = {t: servers(transport=t, video="h264", size="160x120", fps=25) for t in TRANSPORTS}
    names = ["cam%02d" % i for i in range(CAMERAS)]
    cameras = config_yaml(*(
        camera_yaml(name, nss[TRANSPORTS[i % 2]], request_value=i + 1)
        for i, name in enumerate(names)))
    empty = config_yaml() + "  []\n"
    g = gateway(empty)
    pid = g.process.pid
    before = settled(pid)
    memory = [rss_mib(pid)]

    mark = g.reload(cameras)
    g.log.wait_for(r"reloaded .*: %d added" % CAMERAS, mark)
    for name in names:
        g.wait_camera(name, lambda c: c["state"] == "streaming" and "frames-received" in c["stats"],
                      "streaming")
    during = (threads(pid), fds(pid))
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    first = {c["name"]: c for c in g.api("/api/cameras")}

    # The minute: every camera streams throughout, on its first session, losing nothing.
    while time.monotonic() - start < MINUTE:
        time.sleep(5.0)
        for camera in g.api("/api/cameras"):
            assert camera["state"] == "streaming" and camera["reconnects"] == 0, camera
            # The camera object's loss: every counter of a frame or packet that did not make it.
            assert camera["loss"] == 0, (camera["name"], camera["stats"])
    cpu, wall = cpu_seconds(pid) - start_cpu, time.monotonic() - start
    memory.append(rss_mib(pid))
    last = {c["name"]: c for c in g.api("/api/cameras")}
    received = [last[n]["stats"]["frames-received"] - first[n]["stats"]["frames-received"]
                for n in names]
    for name, count in zip(names, received):
        assert count > 0, name
        stats = last[name]["stats"]
        # Every frame begun was handed on whole (or is still being put together).
        assert stats["frames-started"] == stats["frames-handed-off"] + stats["frames-pending"], (
            name, stats)
    for transport, server in nss.items():  # one session a camera, none built anew
        assert server.sessions() == list(range(1, CAMERAS // len(TRANSPORTS) + 1)), transport

    # Reload with no cameras: every session's threads and descriptors go again.
    mark = g.reload(empty)
    g.log.wait_for(r"reloaded .*: 0 added, %d removed" % CAMERAS, mark)
    deadline = time.monotonic() + WAIT
    while True:
        after = (threads(pid), fds(pid))
        if after[0] <= before[0] + THREAD_SLACK and after[1] <= before[1] + FD_SLACK:
            break
        assert time.monotonic() < deadline, (
            "threads and descriptors before the cameras %s, with them %s, after %s" % (
                before, during, after))
        time.sleep(0.5)
    after = settled(pid)
    memory.append(rss_mib(pid))
    with capsys.disabled():  # the figures, shown by ctest -V as well
        report(CAMERAS, wall, cpu, received, before, during, after, memory)


def report(cameras, wall, cpu, received, before, during, after, memory):
    print("\n%d cameras (h264 160x120, 25 fps) for %.0f s: gateway CPU %.1f %% of one core, "
          "%.2f %% per camera; frames per camera %d to %d" % (
              cameras, wall, 100 * cpu / wall, 100 * cpu / wall / cameras, min(received),
              max(received)))
    print("threads before %d, with the cameras %d, after %d; descriptors before %d, with the "
          "cameras %d, after %d" % (before[0], during[0], after[0], before[1], during[1],
                                    after[1]))
    print("resident memory before %.1f MiB, at the end of the minute %.1f MiB, after %.1f MiB"
          % tuple(memory))

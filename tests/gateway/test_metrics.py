"""/metrics of a running gateway, read by Prometheus' own parser: every family well formed, its
figures the API's, and the reconnect counter counting a camera's restart."""

import time

import pytest

from conftest import WAIT, camera_yaml, config_yaml

parser = pytest.importorskip(
    "prometheus_client.parser",
    reason="python3-prometheus-client is not installed for this interpreter (the one CMake "
           "chose: KAVREL_GATEWAY_PYTHON)")


def scrape(g):
    """{(sample name, frozenset of labels): value} and {family name: type} of /metrics."""
    status, headers, body = g.http("GET", "/metrics")
    assert status == 200, body[:300]
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples, types = {}, {}
    for family in parser.text_string_to_metric_families(body.decode()):
        types[family.name] = family.type
        for sample in family.samples:
            key = (sample.name, frozenset(sample.labels.items()))
            assert key not in samples, "series %s twice" % (key,)
            samples[key] = sample.value
    return samples, types


def of(samples, name, **labels):
    return samples[(name, frozenset(labels.items()))]


def test_metrics_agree_with_the_api(servers, gateway):
    server = servers(transport="udp", video="h264", size="320x240")
    g = gateway(config_yaml(camera_yaml("gate", server)))
    g.wait_camera("gate", lambda c: c["state"] == "streaming" and c["fps"] > 0, "streaming")

    # Counters only grow: a scrape between two API reads lies between them.
    before = g.api("/api/cameras/gate")
    samples, types = scrape(g)
    after = g.api("/api/cameras/gate")
    cam = {"camera": "gate"}

    assert of(samples, "kavrel_camera_up", **cam) == 1
    for state in ("connecting", "streaming", "retrying", "stopped"):
        assert of(samples, "kavrel_camera_state", state=state, **cam) == (state == "streaming")
    assert of(samples, "kavrel_camera_info", codec="h264", rtsp_url=g.url("gate"), **cam) == 1
    assert of(samples, "kavrel_camera_width", **cam) == 320
    assert of(samples, "kavrel_camera_height", **cam) == 240
    assert of(samples, "kavrel_camera_viewers", **cam) == 0
    assert of(samples, "kavrel_camera_recording", **cam) == 0
    for api_field, metric in [("reconnects", "kavrel_camera_reconnects_total"),
                              ("bytes_served", "kavrel_camera_bytes_served_total"),
                              ("bytes_recorded", "kavrel_camera_bytes_recorded_total"),
                              ("segments", "kavrel_camera_segments_total")]:
        assert before[api_field] <= of(samples, metric, **cam) <= after[api_field], api_field
    assert of(samples, "kavrel_gateway_cameras") == 1
    assert of(samples, "kavrel_gateway_http_requests_total") >= 3

    # Every stream statistic of the API, under its metric name: the counters bracketed by the
    # two reads, the gauges present.
    checked = []
    for stat, first in before["stats"].items():
        base = "kavrel_stream_" + stat.replace("-", "_")
        assert (base in types) != (base + "_total" in types), stat
        if types.get(base) == "counter":
            value = of(samples, base + "_total", **cam)
            assert first <= value <= after["stats"][stat], (stat, first, value, after["stats"])
            checked.append(stat)
        else:
            assert types[base] == "gauge", (stat, types.get(base))
            of(samples, base, **cam)
    assert {"frames-received", "packets-received", "bytes-received"} <= set(checked)
    assert of(samples, "kavrel_stream_frames_received_total", **cam) > 0
    assert of(samples, "kavrel_stream_receive_state", **cam) == 1  # running


def wait_metric(g, ready, what):
    deadline = time.monotonic() + WAIT
    while True:
        samples, _ = scrape(g)
        if ready(samples):
            return samples
        assert time.monotonic() < deadline, "not %s within %.0f s" % (what, WAIT)
        time.sleep(0.2)


def test_reconnects_counted_across_a_camera_restart(servers, gateway):
    server = servers(transport="tcp", video="h264", size="160x120")
    g = gateway(config_yaml(camera_yaml("door", server, timeout_ms=2000)))
    cam = {"camera": "door"}
    wait_metric(g, lambda s: of(s, "kavrel_camera_up", **cam) == 1, "up")
    assert of(scrape(g)[0], "kavrel_camera_reconnects_total", **cam) == 0

    server.kill()
    down = wait_metric(g, lambda s: of(s, "kavrel_camera_up", **cam) == 0, "down")
    assert of(down, "kavrel_camera_state", state="streaming", **cam) == 0
    server.restart()  # the same port, as a camera that was rebooted
    up = wait_metric(g, lambda s: of(s, "kavrel_camera_up", **cam) == 1, "up again")
    assert of(up, "kavrel_camera_reconnects_total", **cam) >= 1
    assert of(up, "kavrel_camera_state", state="streaming", **cam) == 1
    assert g.api("/api/cameras/door")["reconnects"] == of(up, "kavrel_camera_reconnects_total",
                                                          **cam)

#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need when they are missing.
# As root it installs them with apt-get; otherwise it names what is missing and fails.
set -euo pipefail

# FFmpeg and SDL2 for the decoding player, nss-server's real video and avo-tool's export (never
# for libkavrel itself); Xlib and Xvfb for the player's window test.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev nlohmann-json3-dev pkg-config python3
          libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
          libsdl2-dev libx11-dev
          xvfb tshark
          # The Python package: its tests (pytest) and its install with Debian's pip, offline.
          python3-pytest python3-pip python3-setuptools python3-wheel
          # The GStreamer plugin and its tests: the check library, gst-inspect/gst-launch,
          # h264parse (bad), mp4mux (good) and the decoders of the README's examples (libav).
          libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
          gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
          gstreamer1.0-libav
          # kavrel-gateway: RTSP serving, its HTTP server, its configuration, its passwords;
          # its tests read the metrics with the Prometheus client and RTSP with ffprobe.
          libgstrtspserver-1.0-dev gstreamer1.0-rtsp libsoup-3.0-dev libyaml-cpp-dev
          libcrypt-dev python3-prometheus-client ffmpeg
          # Its live view over WebRTC: webrtcbin and libnice; its test's peer is webrtcbin
          # from Python.
          libgstreamer-plugins-bad1.0-dev gstreamer1.0-nice libnice-dev
          gir1.2-gst-plugins-bad-1.0 gir1.2-nice-0.1
          # its browser views' test opens the websocket with libsoup from Python.
          gir1.2-soup-3.0
          # bench/gateway: its frame probe and RTSP stand-in run GStreamer from Python.
          python3-gi gir1.2-gst-plugins-base-1.0 gir1.2-gst-rtsp-server-1.0
          # The gateway's browser test: Debian's Chromium, run in a network namespace of its
          # own (ip, from iproute2).
          chromium iproute2)
# The browser test is driven from Node.js (puppeteer-core, from npm).
command -v node >/dev/null || packages+=(nodejs npm)
need=()
for pkg in "${packages[@]}"; do
  # dpkg-query, not dpkg -s: once 32-bit Wine is installed some of these exist for two
  # architectures, and dpkg -s then refuses the bare name as ambiguous.
  dpkg-query -W -f='${db:Status-Status}\n' "$pkg" 2>/dev/null | grep -qx installed ||
    need+=("$pkg")
done
if [ ${#need[@]} -eq 0 ]; then
  :
elif [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "== installing ${need[*]}"
  # Non-interactive: tshark's package would otherwise ask whether to let users capture.
  export DEBIAN_FRONTEND=noninteractive
  # Other builds may hold the package lock: wait for it rather than fail.
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${need[@]}" >/dev/null
else
  echo "missing packages: ${need[*]} (install them, or run as root)" >&2
  exit 1
fi

# puppeteer-core for the browser test, at the versions package-lock.json names (it downloads no
# browser: the test runs Debian's). Without the npm registry the test skips, saying so.
browser_tests=$(cd "$(dirname "$0")/.." && pwd)/tests/browser
if [ ! -d "$browser_tests/node_modules/puppeteer-core" ]; then
  echo "== npm ci in tests/browser (puppeteer-core)"
  (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "npm ci failed: the browser test will skip" >&2
fi

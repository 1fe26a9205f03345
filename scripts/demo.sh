#!/usr/bin/env bash
# The demo: builds the release configuration, serves real video on loopback with nss-server (the
# encoded test pattern: H.264 over UDP, H.265 over length-prefixed TCP, MJPEG over the TCP byte
# stream), receives it with kavrel-cli over each transport through the decoding player while
# recording and taking a snapshot, checks each record with avo-tool and exports one of them to
# MP4. The snapshots, records and the MP4 stay in build/demo/. Exit 0 only when every step went
# well.
set -uo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_RUN=3
out=build/demo
work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-demo.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '%s\n' "$*"; }
fail() { say "demo: FAILED: $*"; exit 1; }

# Packages a fresh machine may lack; installed only when we may (root), as CI does.
bash scripts/install-deps.sh || fail "packages missing"

say "== building (release preset)"
cmake --preset release >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "cmake configure"; }
cmake --build --preset release -j "$(nproc)" --target nss-server kavrel-cli avo-tool \
  >"$work/build.log" 2>&1 || { tail -30 "$work/build.log"; fail "build"; }
bin=build/release/tools
server="$bin/nss-server/nss-server"
cli="$bin/kavrel-cli/kavrel-cli"
avo="$bin/avo-tool/avo-tool"

mkdir -p "$out"
rm -f "$out"/*.avo "$out"/*.png "$out"/*.mp4
status=0
results=()
for transport in udp rp tcp; do
  case $transport in
    udp) codec=h264 ;;
    rp) codec=h265 ;;
    tcp) codec=mjpeg ;;
  esac
  say ""
  say "== $transport: nss-server on 127.0.0.1 sends $codec, kavrel-cli for ${SECONDS_PER_RUN} s with a record and a snapshot"
  events="$work/server-$transport.jsonl"
  # The moving test pattern at 640x360, 25 frames per second, more frames than the run takes.
  # Over the TCP byte stream the client hands data on in blocks of 256 KiB, or sooner at a lone
  # empty packet: the server sends one every 5 frames so that frames flow sooner.
  extra=()
  [ "$transport" = tcp ] && extra=(--flush-every 5)
  "$server" --transport "$transport" --port 0 --video "$codec" --video-size 640x360 \
    --frames 150 --fps 25 "${extra[@]}" >"$events" 2>"$work/server-$transport.err" &
  server_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n '1s/.*"port":\([0-9]*\).*/\1/p' "$events")
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    cat "$work/server-$transport.err"
    fail "nss-server ($transport) did not start"
  fi
  record="$out/demo-$transport.avo"
  snapshot="$out/snapshot-$transport.png"
  if "$cli" play --server "127.0.0.1:$port" --transport "$transport" --seconds "$SECONDS_PER_RUN" \
       --record "$record" --snapshot "$snapshot" --snapshot-after 25 \
       >"$work/cli-$transport.out" 2>&1; then
    sed 's/^/   /' "$work/cli-$transport.out" | grep -v '^   frames [0-9]* ' 
  else
    sed 's/^/   /' "$work/cli-$transport.out"
    say "   kavrel-cli failed"
    status=1
  fi
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=""
  requests=$(grep -c '"kind":"request"' "$events" || true)
  say "   nss-server received $requests media request(s)"

  if [ -f "$record" ]; then
    say "-- avo-tool check"
    "$avo" check "$record" | sed 's/^/   /'
    [ "${PIPESTATUS[0]}" = 0 ] || status=1
    say "-- avo-tool info (excerpt)"
    "$avo" info "$record" | grep -E '^(start|end|frames|video bytes|audio bytes|duration) ' |
      sed 's/^/   /'
    frames=$("$avo" info "$record" --json | sed -n 's/^  "frames": \([0-9]*\),*/\1/p')
    results+=("$transport: $codec, ${frames:-?} frames recorded in $record, snapshot $snapshot")
  else
    say "   no record file $record"
    status=1
    results+=("$transport: no record")
  fi
done

say ""
say "== avo-tool export: the UDP record as MP4"
exported="$out/demo-udp.mp4"
if [ -f "$out/demo-udp.avo" ] && "$avo" export "$out/demo-udp.avo" "$exported" | sed 's/^/   /' &&
   [ "${PIPESTATUS[0]}" = 0 ]; then
  results+=("export: $exported (opens in any video player)")
else
  say "   export failed"
  status=1
fi

say ""
say "== summary"
for line in "${results[@]}"; do say "   $line"; done
if [ $status = 0 ]; then
  say "demo: all three transports received, recorded, pictured and checked; see $out/"
  say "      (to watch a stream: $server --video h264 --port 5000 --frames 100000 &"
  say "       $cli play --server 127.0.0.1:5000 --transport udp --show)"
else
  say "demo: FAILED (see above)"
fi
exit $status

#!/usr/bin/env bash
# The demo: builds the release configuration, serves real video on loopback with nss-server (the
# encoded test pattern: H.264 over UDP, H.265 over length-prefixed TCP, MJPEG over the TCP byte
# stream), receives it with kavrel-cli over each transport through the decoding player while
# recording and taking a snapshot, checks each record with avo-tool and exports one of them to
# MP4 with its sound (the UDP stream carries a 440 Hz G.711 µ-law tone), then plays a stream with
# sound through the decoding player: on the sound card when there is one, else into
# build/demo/sound.raw through SDL's disk driver. The snapshots, records, the MP4 and the sound
# stay in build/demo/. Exit 0 only when every step went well.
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
rm -f "$out"/*.avo "$out"/*.png "$out"/*.mp4 "$out"/sound.raw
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
  # The UDP stream has sound: each frame carries its 40 ms of a 440 Hz tone, G.711 µ-law.
  [ "$transport" = udp ] && extra=(--audio tone:440 --audio-coding mulaw)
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
say "== avo-tool export: the UDP record as MP4, its µ-law sound as AAC"
exported="$out/demo-udp.mp4"
if [ -f "$out/demo-udp.avo" ] &&
   "$avo" export "$out/demo-udp.avo" "$exported" --audio-coding mulaw | sed 's/^/   /' &&
   [ "${PIPESTATUS[0]}" = 0 ]; then
  results+=("export: $exported, video and sound (opens in any video player)")
else
  say "   export failed"
  status=1
fi

say ""
# A sound card: ALSA's devices or a sound server. Without one SDL's disk driver writes what
# would be heard (48 kHz, stereo, 16-bit little-endian) to a file.
sound_env=()
if [ -z "${SDL_AUDIODRIVER:-}" ] && ! ls /dev/snd/pcm* >/dev/null 2>&1 &&
   [ -z "${PULSE_SERVER:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/pulse/native" ]; then
  sound_env=(SDL_AUDIODRIVER=disk "SDL_DISKAUDIOFILE=$out/sound.raw")
  say "== sound: no sound card here: kavrel-cli --show plays the tone into $out/sound.raw"
else
  say "== sound: kavrel-cli --show plays a 440 Hz tone for ${SECONDS_PER_RUN} s (volume 50)"
fi
"$server" --transport udp --port 0 --video h264 --video-size 640x360 --frames 150 --fps 25 \
  --audio tone:440 --audio-coding mulaw >"$work/server-sound.jsonl" 2>"$work/server-sound.err" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n '1s/.*"port":\([0-9]*\).*/\1/p' "$work/server-sound.jsonl")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -n "$port" ] &&
   env "${sound_env[@]}" "$cli" play --server "127.0.0.1:$port" --transport udp \
     --seconds "$SECONDS_PER_RUN" --show --audio-coding mulaw >"$work/cli-sound.out" 2>&1; then
  grep -E '^  (pictures|stream) ' "$work/cli-sound.out" | sed 's/^/   /'
  if [ ${#sound_env[@]} -gt 0 ]; then
    # What the file holds: its length, loudest sample and the tone's frequency.
    if python3 - "$out/sound.raw" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
left = [v for v in struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])[::2]]
loud = [k for k, v in enumerate(left) if abs(v) > 1000]
if not loud:
    sys.exit("   no sound in the file")
part = left[loud[0]:loud[-1] + 1]
crossings = [k for k in range(1, len(part)) if (part[k - 1] < 0) != (part[k] < 0)]
hz = (len(crossings) - 1) / 2 / ((crossings[-1] - crossings[0]) / 48000)
print("   %.2f s of sound, peak %d, %.1f Hz (play it: aplay -f S16_LE -r 48000 -c 2 %s)"
      % (len(part) / 48000, max(abs(v) for v in part), hz, sys.argv[1]))
PY
    then
      results+=("sound: $out/sound.raw, the stream's 440 Hz tone as the player played it")
    else
      status=1
    fi
  else
    results+=("sound: played on the sound card")
  fi
else
  sed 's/^/   /' "$work/cli-sound.out" 2>/dev/null
  say "   kavrel-cli --show with sound failed"
  status=1
fi
kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; server_pid=""

say ""
say "== summary"
for line in "${results[@]}"; do say "   $line"; done
if [ $status = 0 ]; then
  say "demo: all three transports received, recorded, pictured and checked, a stream's sound"
  say "      played; see $out/"
  say "      (to watch a stream: $server --video h264 --port 5000 --frames 100000 &"
  say "       $cli play --server 127.0.0.1:5000 --transport udp --show; with sound:"
  say "       $server ... --audio tone:440 --audio-coding alaw, $cli ... --audio-coding alaw)"
else
  say "demo: FAILED (see above)"
fi
exit $status

#!/usr/bin/env bash
# Captures one local session to a file: nss-server serves on loopback, tshark records the
# session's port on lo, kavrel-cli plays the stream (or sends talk-back audio), then both stop.
#
#   scripts/capture.sh --transport udp --seconds 12 --out udp.pcapng
#   scripts/capture.sh --transport tcp --talk hello.wav --out talk.pcapng -- --never-answer
#
# Arguments after -- go to nss-server unchanged. Then look at the file with
#   tshark -X lua_script:tools/wireshark/nss.lua -r udp.pcapng -o nss.udp_ports:PORT
# (the script prints the command with the session's port).
#
# Exit codes: 0 captured (also when kavrel-cli failed, which it reports), 1 a step failed,
# 2 bad arguments, 3 no capture possible here (no tshark, or no right to capture on lo).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

transport=udp
seconds=12  # heartbeats and keep-alives first leave 10 seconds after the request
out=""
events=""
talk=""
server_args=()
server="${NSS_SERVER:-$root/build/release/tools/nss-server/nss-server}"
cli="${KAVREL_CLI:-$root/build/release/tools/kavrel-cli/kavrel-cli}"

usage() {
  sed -n '2,14s/^# \{0,1\}//p' "$0"
  echo "Options: --transport udp|rp|tcp  --seconds N  --out FILE  --events FILE  --talk WAV"
  echo "         --server-bin PATH  --cli-bin PATH  (or NSS_SERVER, KAVREL_CLI)"
}
bad() { echo "capture.sh: error: $*" >&2; exit 2; }

while [ $# -gt 0 ]; do
  case "$1" in
    --transport) transport="${2:-}"; shift 2 ;;
    --seconds) seconds="${2:-}"; shift 2 ;;
    --out) out="${2:-}"; shift 2 ;;
    --events) events="${2:-}"; shift 2 ;;
    --talk) talk="${2:-}"; shift 2 ;;
    --server-bin) server="${2:-}"; shift 2 ;;
    --cli-bin) cli="${2:-}"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    --) shift; server_args=("$@"); break ;;
    *) bad "unknown argument '$1'" ;;
  esac
done
case "$transport" in udp|rp|tcp) ;; *) bad "--transport must be udp, rp or tcp" ;; esac
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || bad "--seconds must be a positive whole number"
[ -n "$out" ] || bad "--out FILE is required"
[ -z "$talk" ] || [ -f "$talk" ] || bad "--talk: no file '$talk'"
[ -x "$server" ] || bad "no nss-server at $server (build the release preset, or set NSS_SERVER)"
[ -x "$cli" ] || bad "no kavrel-cli at $cli (build the release preset, or set KAVREL_CLI)"

if ! command -v tshark >/dev/null; then
  echo "capture.sh: cannot capture: tshark is not installed" >&2
  exit 3
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nss-capture.XXXXXX")
[ -n "$events" ] || events="$work/events.jsonl"
server_pid=""
capture_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$capture_pid" ] && kill "$capture_pid" 2>/dev/null && wait "$capture_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 20 s for a line matching pattern in file while process pid lives.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3
  for _ in $(seq 200); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -q "$pattern" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

# The server lingers until it is stopped, so that it keeps reporting late messages.
"$server" --transport "$transport" --port 0 --linger-ms -1 "${server_args[@]}" \
  >"$events" 2>"$work/server.err" &
server_pid=$!
if ! wait_for_line "$events" '"event":"listening"' "$server_pid"; then
  cat "$work/server.err" >&2
  echo "capture.sh: nss-server did not start" >&2
  exit 1
fi
port=$(sed -n '1s/.*"port":\([0-9]*\).*/\1/p' "$events")

# Besides the session's port, the filter takes this script's own marks: datagrams to the
# discard port carrying "nssc", the session's port and "begin" or "end". Seeing a mark in the
# live output tells that the capture runs (begin) or that it has everything sent before (end);
# the marks are cut out of the file afterwards.
proto=$([ "$transport" = udp ] && echo udp || echo tcp)
filter="($proto port $port) or (udp dst port 9 and udp[8:4] = 0x6e737363 and udp[12:2] = $port)"
tshark -i lo -f "$filter" -w "$work/raw.pcapng" -P -l -T fields -e frame.number \
  -e udp.dstport -e udp.length >"$work/live.txt" 2>"$work/capture.err" &
capture_pid=$!
port_bytes="\\x$(printf %02x $((port >> 8)))\\x$(printf %02x $((port & 255)))"
mark() { printf "nssc${port_bytes}%s" "$1" >/dev/udp/127.0.0.1/9 2>/dev/null; }
seen_mark() { grep -q "^[0-9]*	9	$1\$" "$work/live.txt"; }  # udp.length: 8 + 6 + word
for _ in $(seq 100); do
  mark begin
  sleep 0.2
  seen_mark 19 && break
  kill -0 "$capture_pid" 2>/dev/null || break
done
if ! seen_mark 19; then
  sed 's/^/  /' "$work/capture.err" >&2
  echo "capture.sh: cannot capture on lo (permission?)" >&2
  exit 3
fi

if [ -n "$talk" ]; then
  client=("$cli" talk --server "127.0.0.1:$port" --transport "$transport" --wav "$talk"
          --flat-out)
else
  client=("$cli" play --server "127.0.0.1:$port" --transport "$transport" --seconds "$seconds"
          --idle 0)
fi
"${client[@]}" >"$work/client.out" 2>&1
client_status=$?

kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null
server_pid=""
mark end
for _ in $(seq 200); do
  seen_mark 17 && break
  sleep 0.1
done
seen_mark 17 || echo "capture.sh: warning: the end mark did not come back; the last packets may be missing" >&2
kill "$capture_pid" 2>/dev/null
wait "$capture_pid" 2>/dev/null
capture_pid=""
marks=$(awk -F'\t' '$2 == 9 && ($3 == 17 || $3 == 19) { print $1 }' "$work/live.txt")
# shellcheck disable=SC2086
if ! editcap "$work/raw.pcapng" "$out" $marks 2>"$work/editcap.err"; then
  cat "$work/editcap.err" >&2
  echo "capture.sh: editcap could not write $out" >&2
  exit 1
fi
packets=$(( $(wc -l <"$work/live.txt") - $(echo "$marks" | wc -w) ))

# A session that goes wrong is often what one wants to look at: the capture is kept.
if [ $client_status -ne 0 ]; then
  tail -n 3 "$work/client.out" | sed 's/^/  /' >&2
  echo "capture.sh: warning: kavrel-cli exited with $client_status" >&2
fi
case "$transport" in
  udp) pref="nss.udp_ports:$port" ;;
  rp) pref="nss.tcp_packet_ports:$port" ;;
  tcp) pref="nss.tcp_stream_ports:$port" ;;
esac
echo "captured $packets packets of a $transport session on port $port into $out"
echo "look at it with: tshark -X lua_script:$root/tools/wireshark/nss.lua -r $out -o $pref"

#!/usr/bin/env bash
# Load, leak and fuzz runs beside the unit tests (tests/reliability/ runs with ctest).
#   scripts/reliability.sh        the long forms: a 600 s soak of 64 sessions, 1000 session
#                                 cycles, 10 million fuzz executions per target
#   scripts/reliability.sh --ci   the short forms: a 30 s soak, 200 session cycles,
#                                 a short fuzz run per target
# The soak's samples go to build/reliability/soak.csv and, with gnuplot, soak.png.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
[[ "${1:-}" == "--ci" ]] && ci=1
seconds=600
cycles=1000
if [[ $ci == 1 ]]; then
  seconds=30
  cycles=200
fi
out=build/reliability
mkdir -p "$out"

cmake --preset release >/dev/null
cmake --build --preset release -j"${JOBS:-8}" --target kavrel-soak cycles_test

echo "== soak: 64 sessions over UDP at 4 Mbit/s each for ${seconds}s"
build/release/tools/kavrel-soak/kavrel-soak --sessions 64 --seconds "$seconds" --csv "$out/soak.csv"

if ! command -v gnuplot >/dev/null 2>&1 && [[ $(id -u) == 0 ]]; then
  (apt-get install -y -qq gnuplot-nox >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq gnuplot-nox >/dev/null 2>&1; }) || true
fi
if command -v gnuplot >/dev/null 2>&1; then
  gnuplot <<PLOT
set terminal pngcairo size 1000,700 noenhanced
set output "$out/soak.png"
set datafile separator ","
set key autotitle columnhead
set multiplot layout 2,1 title "kavrel-soak: 64 UDP sessions at 4 Mbit/s"
set xlabel "seconds"
set ylabel "VmRSS (kB)"
plot "$out/soak.csv" using 1:2 with lines
set ylabel "count"
plot "$out/soak.csv" using 1:3 with lines title "descriptors", "" using 1:4 with lines title "threads"
unset multiplot
PLOT
  echo "soak plot: $out/soak.png"
else
  echo "soak plot skipped: gnuplot is not installed (apt-get install gnuplot-nox)"
fi

echo "== cycles: $cycles sessions created, connected, streamed and destroyed"
KAVREL_CYCLES=$cycles build/release/tests/cycles_test

echo "== fuzz"
if command -v clang++ >/dev/null 2>&1; then
  if [[ $ci == 1 ]]; then scripts/fuzz.sh --ci; else scripts/fuzz.sh; fi
else
  echo "fuzz skipped: clang++ is not installed"
fi
echo "reliability: soak, cycles and fuzz runs done"

#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, instrumented) and runs each one from its seed corpus.
#
#   scripts/fuzz.sh              every target for 10 million executions
#   scripts/fuzz.sh --runs N     every target for N executions
#   scripts/fuzz.sh --ci         every target for a bounded 30 s (CI)
#   scripts/fuzz.sh TIME         every target for TIME seconds
#   -j N (first)                 up to N targets side by side, one process (core) each
#
# A crash, a sanitizer report or a leak makes the target, and the script, fail. New inputs are
# kept in build/fuzz/corpus/<target>/, so the committed seeds stay small.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10000000
seconds=0
jobs=1
if [ "${1:-}" = "-j" ]; then
  jobs=${2:?-j needs a count}
  shift 2
fi
case "${1:-}" in
  --ci) seconds=30 ;;
  --runs) runs=${2:?--runs needs a count} ;;
  "") ;;
  *) seconds=$1 ;;
esac
if [ "$seconds" -gt 0 ]; then
  limit=(-max_total_time="$seconds")
  what="${seconds} s"
else
  limit=(-runs="$runs")
  what="$runs executions"
fi

targets=()
for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --preset fuzz >/dev/null
# Only the fuzz targets: the shared library is not meant to carry the sanitizer runtimes.
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"

run_target() {
  local target=$1
  local binary=build/fuzz/fuzz/$target
  local work=build/fuzz/corpus/$target
  mkdir -p "$work" "build/fuzz/artifacts/$target"
  echo "== $target ($what)"
  if ! "$binary" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$target/" "$work" "fuzz/corpus/$target"; then
    echo "!! $target failed; the input is in build/fuzz/artifacts/$target/"
    return 1
  fi
}

status=0
if [ "$jobs" -le 1 ]; then
  for target in "${targets[@]}"; do run_target "$target" || status=1; done
  exit $status
fi
# Side by side: each target's output goes to build/fuzz/<target>.log, shown when it ends.
pids=()
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || status=1; done
  run_target "$target" >"build/fuzz/$target.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in "${targets[@]}"; do
  grep -E '^(==|!!)|stat::|DONE' "build/fuzz/$target.log" || true
done
exit $status

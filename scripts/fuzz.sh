#!/usr/bin/env bash
# Builds the libFuzzer targets (the `fuzz` preset, clang) and runs each fuzz/*_fuzz target on its
# seed corpus in fuzz/corpus/<target>/ (copied to a scratch corpus, so that the repository's
# seeds stay as they are).
#   scripts/fuzz.sh          10 million executions per target
#   scripts/fuzz.sh --ci     a short run per target (200000 executions or 20 s, whichever first)
#   RUNS=N scripts/fuzz.sh   N executions per target
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${RUNS:-10000000}"
time_limit=0
if [[ "${1:-}" == "--ci" ]]; then
  runs=200000
  time_limit=20
fi

# The fuzz targets. Each name is fuzz/<name>.cpp and a folder fuzz/corpus/<name>/.
TARGETS=(
  record_reader_fuzz
  receive_fuzz
)
for source in fuzz/*_fuzz.cpp; do
  name="$(basename "$source" .cpp)"
  [[ " ${TARGETS[*]} " == *" $name "* ]] || TARGETS+=("$name")
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${JOBS:-8}" --target "${TARGETS[@]}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
for name in "${TARGETS[@]}"; do
  binary="build/fuzz/fuzz/$name"
  [[ -x "$binary" ]] || { echo "fuzz: $name not built" >&2; status=1; continue; }
  mkdir -p "$scratch/$name"
  if [[ -d "fuzz/corpus/$name" ]]; then cp -r "fuzz/corpus/$name/." "$scratch/$name/"; fi
  echo "== $name: $runs runs${time_limit:+, at most ${time_limit}s}"
  args=(-runs="$runs" -max_len=300000 -print_final_stats=1)
  [[ "$time_limit" != 0 ]] && args+=(-max_total_time="$time_limit")
  if ! "$binary" "${args[@]}" "$scratch/$name" 2>"$scratch/$name.log"; then
    tail -50 "$scratch/$name.log" >&2
    echo "fuzz: $name FAILED" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^Done' "$scratch/$name.log" || true
  fi
done
exit $status

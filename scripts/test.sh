#!/usr/bin/env bash
# Builds the release configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# CI sets KAVREL_WARNINGS_AS_ERRORS=1: a warning then fails the build.
werror=()
[ "${KAVREL_WARNINGS_AS_ERRORS:-0}" = 1 ] && werror=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
cmake --preset release "${werror[@]}" >/dev/null
cmake --build --preset release -j "$(nproc)"
ctest --preset release -j "$(nproc)"

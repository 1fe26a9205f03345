#!/usr/bin/env bash
# Builds the release configuration and runs every test but the long ones.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# CI sets KAVREL_WARNINGS_AS_ERRORS=1: a warning then fails the build.
werror=()
[ "${KAVREL_WARNINGS_AS_ERRORS:-0}" = 1 ] && werror=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
cmake --preset release "${werror[@]}" >/dev/null
cmake --build --preset release -j "$(nproc)"
# The long tests (label long: the gateway's minute with sixteen cameras) are a CI step of their
# own: ctest --preset release -L long.
ctest --preset release -j "$(nproc)" -LE long

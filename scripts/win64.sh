#!/usr/bin/env bash
# The 64-bit Windows build (win64 preset, kavrel.dll as PE32+) and its tests under 64-bit Wine:
# scripts/win32.sh's steps for x86_64. Usage: scripts/win64.sh [--no-tests]
set -euo pipefail
exec bash "$(dirname "$0")/win32.sh" --win64 "$@"

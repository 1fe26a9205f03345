#!/usr/bin/env bash
# Installs the release build into a temporary prefix, builds examples/log-host against the
# installed package (find_package(Kavrel)), runs it and checks the log line it made, and checks
# that libkavrel exports class Kavrel and the C interface of kavrel_c.h, nothing else, and needs
# nothing beyond the C++ runtime.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
[ -f "$build/build.ninja" ] || cmake --preset release >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
installed=$(ls "$work"/prefix/lib*/libkavrel.so "$work"/prefix/lib/*/libkavrel.so 2>/dev/null | head -n 1 || true)
# The player library is opened at run time: libkavrel names (readelf -d) and loads (ldd) only
# the C++ runtime and libc, no player, FFmpeg, SDL or X11.
if ! needs=$(cmake -DLIBRARY="$installed" -P tests/player_library/CheckNeeded.cmake 2>&1); then
  echo "$needs" >&2
  exit 1
fi
echo "$needs" | sed 's/^-- //'
cmake -S examples/log-host -B "$work/log-host" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/log-host" >/dev/null
out=$(LD_LIBRARY_PATH="$work/prefix/lib" "$work/log-host/log-host")
echo "$out"
line=$(head -n 1 "$work/log-host/log/Kavrel.log")
if ! grep -Eq '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] : ThreadID\[[0-9]+\] : ' <<<"$line"; then
  echo "log-host: unexpected log line: $line" >&2
  exit 1
fi
lib=$(ls "$work"/prefix/lib*/libkavrel.so 2>/dev/null | head -n 1)
[ -n "$lib" ] || lib=$(ls "$work"/prefix/lib/*/libkavrel.so | head -n 1)
others=$(nm -DC --defined-only "$lib" |
  grep -v -E ' (Kavrel::|typeinfo for Kavrel$|typeinfo name for Kavrel$|vtable for Kavrel$|kavrel_[a-z0-9_]+$)' || true)
if [ -n "$others" ]; then
  echo "libkavrel exports more than class Kavrel and the C interface:" >&2
  echo "$others" >&2
  exit 1
fi
# The C functions exported are exactly those the installed kavrel_c.h declares.
declared=$(tr '\n' ' ' <"$work/prefix/include/kavrel/kavrel_c.h" |
  grep -oE 'KAVREL_CALL +kavrel_[a-z0-9_]+' | awk '{print $2}' | sort)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -E '^kavrel_' | sort || true)
if [ "$declared" != "$exported" ]; then
  echo "libkavrel's C functions differ from those kavrel_c.h declares:" >&2
  diff <(echo "$declared") <(echo "$exported") >&2 || true
  exit 1
fi
echo "log-host: the installed package works; libkavrel exports only class Kavrel and the $(wc -l <<<"$exported") C functions of kavrel_c.h"

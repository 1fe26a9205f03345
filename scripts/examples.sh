#!/usr/bin/env bash
# Installs the release build into a temporary prefix, builds the two example consumers against
# it (CMake package and pkg-config) and the C test program against the installed C header, runs
# them, runs the installed tools, installs the Python package with pip (Debian's, offline) and
# uses it against the installed library, and checks that libkavrel.so exports nothing but class
# Kavrel and the C interface.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrel-examples.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "examples: FAILED: $*"; exit 1; }

prefix="$work/prefix"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
cmake --install build/release --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

# kavrel.pc finds its prefix from where it lies, so an install into any prefix works as is.
export PKG_CONFIG_PATH
PKG_CONFIG_PATH="$(ls -d "$prefix"/lib*/pkgconfig | head -1)"
pkgconfig="pkg-config"
libdir=$($pkgconfig --variable=libdir kavrel)
echo "== installed into $prefix (libraries in $libdir)"
for f in include/kavrel/Kavrel.h include/kavrel/VardoDecoder.h include/kavrel/kavrel_c.h \
  include/kavrel/kavrel_stream_stats.h bin/kavrel-cli bin/avo-tool bin/nss-server \
  share/kavrel/wireshark/nss.lua; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
[ -e "$libdir/libkavrel.so" ] && [ -e "$libdir/libvardo.so" ] || fail "the libraries were not installed"

echo "== consumer-cmake (find_package(Kavrel))"
cmake -S examples/consumer-cmake -B "$work/consumer-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/consumer-cmake.log" || { cat "$work/consumer-cmake.log"; fail "consumer-cmake configure"; }
cmake --build "$work/consumer-cmake" >>"$work/consumer-cmake.log" || { cat "$work/consumer-cmake.log"; fail "consumer-cmake build"; }
LD_LIBRARY_PATH="$libdir" "$work/consumer-cmake/consumer" || fail "consumer-cmake run"
server=build/release/tools/nss-server/nss-server
if [ -x "$server" ]; then
  "$server" --transport udp --frames 20 --fps 100 >"$work/server.jsonl" 2>"$work/server.err" &
  server_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n '1s/.*"port":\([0-9]*\).*/\1/p' "$work/server.jsonl")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/server.err"; fail "nss-server did not start"; }
  LD_LIBRARY_PATH="$libdir" "$work/consumer-cmake/consumer" 127.0.0.1 "$port" 20 || fail "consumer-cmake against nss-server"
  kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=""
fi

echo "== consumer-pkgconfig (pkg-config --cflags --libs kavrel)"
make -s -C examples/consumer-pkgconfig BUILD="$work" PKG_CONFIG="$pkgconfig" >"$work/consumer-pkgconfig.log" 2>&1 ||
  { cat "$work/consumer-pkgconfig.log"; fail "consumer-pkgconfig build"; }
LD_LIBRARY_PATH="$libdir" "$work/consumer" || fail "consumer-pkgconfig run"

echo "== C interface (a C program against the installed kavrel_c.h, cc and pkg-config)"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror tests/c/c_interface_test.c -o "$work/c_interface_test" \
  $($pkgconfig --cflags --libs kavrel) >"$work/c-interface.log" 2>&1 ||
  { cat "$work/c-interface.log"; fail "C program build against the installed header"; }
LD_LIBRARY_PATH="$libdir" "$work/c_interface_test" errors || fail "C program run"

echo "== libkavrel.so needs only the C++ runtime"
# The player library (and with it FFmpeg, SDL2, X11) is opened when a session first asks for a
# player: neither the library's NEEDED entries nor what ldd loads for it name any of them.
cmake -DLIBRARY="$libdir/libkavrel.so" -P tests/player_library/CheckNeeded.cmake ||
  fail "the installed libkavrel.so needs more than the C++ runtime"
ldd "$libdir/libkavrel.so"

echo "== the installed player is found beside libkavrel.so"
# No LD_LIBRARY_PATH: kavrel-cli finds libkavrel through its RUNPATH, and libkavrel finds the
# decoding player in its own folder when --player asks for one.
if [ -x "$server" ]; then
  "$server" --transport udp --frames 20 --fps 100 >"$work/server-player.jsonl" 2>"$work/server-player.err" &
  server_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n '1s/.*"port":\([0-9]*\).*/\1/p' "$work/server-player.jsonl")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/server-player.err"; fail "nss-server did not start"; }
  env -u LD_LIBRARY_PATH "$prefix/bin/kavrel-cli" play --server "127.0.0.1:$port" --transport udp \
    --frames 20 --idle 10 --player --json >"$work/player.json" 2>"$work/player.err" ||
    { cat "$work/player.err" "$work/player.json"; fail "kavrel-cli play --player with the installed player"; }
  kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=""
  grep -q '"framesDelivered":20[,}]' "$work/player.json" ||
    { cat "$work/player.json"; fail "the installed player did not get the 20 frames"; }
  echo "kavrel-cli play --player: the 20 frames reached the installed player"
fi

echo "== installed tools"
# Without LD_LIBRARY_PATH: each finds the prefix's libraries through its RPATH.
for tool in kavrel-cli avo-tool nss-server; do
  env -u LD_LIBRARY_PATH "$prefix/bin/$tool" --help >/dev/null || fail "installed $tool does not run"
done
echo "kavrel-cli, avo-tool and nss-server run from $prefix/bin"
plugin_dir="$libdir/gstreamer-1.0"
if [ -e "$plugin_dir/libgstkavrel.so" ] && command -v gst-inspect-1.0 >/dev/null; then
  GST_PLUGIN_PATH="$plugin_dir" GST_REGISTRY="$work/gst-registry.bin" gst-inspect-1.0 kavrelsrc \
    >"$work/gst-inspect.log" 2>&1 || { cat "$work/gst-inspect.log"; fail "installed GStreamer plugin does not load"; }
  echo "GStreamer element kavrelsrc loads from $plugin_dir"
fi

echo "== Python package (pip install --no-build-isolation, against the installed library)"
# The first interpreter with setuptools, wheel and pip (Debian's python3-setuptools, python3-wheel,
# python3-pip), and the first with pytest (python3-pytest): a python3 earlier on PATH may have
# neither.
pick_python() {
  for candidate in python3 /usr/bin/python3; do
    if command -v "$candidate" >/dev/null && "$candidate" -c "import $1" 2>/dev/null; then
      echo "$candidate"; return 0
    fi
  done
  return 1
}
pip_python=$(pick_python "setuptools, wheel, pip") || fail "no python3 with pip and setuptools (install python3-pip python3-setuptools python3-wheel)"
# From a copy: pip builds in the source folder, which is left as it was.
cp -r python "$work/python-src"
rm -rf "$work/python-src/build" "$work/python-src"/*.egg-info
site="$work/python-site"
"$pip_python" -m pip install --quiet --no-build-isolation --no-index --no-deps --target "$site" \
  "$work/python-src" >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; fail "pip install of the Python package"; }
[ -e "$site/kavrel/session.py" ] || fail "pip put no kavrel package into $site"
installed_so="$libdir/libkavrel.so.1"
"$prefix/bin/nss-server" --transport tcp --frames 40 --fps 100 >"$work/server-py.jsonl" 2>"$work/server-py.err" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n '1s/.*"port":\([0-9]*\).*/\1/p' "$work/server-py.jsonl")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/server-py.err"; fail "nss-server did not start"; }
(cd "$work" && PYTHONPATH="$site" KAVREL_LIBRARY="$installed_so" "$pip_python" -c \
  "import kavrel, sys; sys.exit(0 if kavrel.__file__.startswith('$site') else 1)") ||
  fail "the example would not use the installed package"
(cd "$work" && PYTHONPATH="$site" KAVREL_LIBRARY="$installed_so" "$pip_python" \
  "$repo/examples/python/receive_frames.py" --port "$port" --transport tcp --frames 20) ||
  fail "the Python example against the installed library"
kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; server_pid=""
if pytest_python=$(pick_python pytest); then
  # The package's own tests, run from outside the source tree so that they import the
  # installed package; the server is the installed one.
  (cd "$work" && PYTHONPATH="$site" KAVREL_LIBRARY="$installed_so" \
    KAVREL_NSS_SERVER="$prefix/bin/nss-server" PYTHONDONTWRITEBYTECODE=1 \
    "$pytest_python" -m pytest -q -p no:cacheprovider "$repo/python/tests") ||
    fail "the Python package's tests against the installed library"
else
  echo "python3-pytest missing: the package's tests against the installed library skipped"
fi

echo "== exported symbols of libkavrel.so"
# Class Kavrel's members, and the vtables and type information the compiler emits with default
# visibility (those of class Kavrel and of standard-library templates); nothing else.
nm -DC --defined-only "$libdir/libkavrel.so" >"$work/symbols.txt"
others=$(awk '$2 != "A"' "$work/symbols.txt" | cut -d' ' -f3- |
  grep -v -E '^(Kavrel::|vtable for |typeinfo for |typeinfo name for |kavrel_[a-z0-9_]+$)' || true)
if [ -n "$others" ]; then
  echo "$others"
  fail "libkavrel.so exports symbols other than class Kavrel and the C interface"
fi
# The C functions are exactly those the installed header declares.
declared=$(tr '\n' ' ' <"$prefix/include/kavrel/kavrel_c.h" |
  grep -oE 'KAVREL_CALL +kavrel_[a-z0-9_]+' | awk '{print $2}' | sort)
exported=$(awk '$2 != "A" {print $3}' "$work/symbols.txt" | grep -E '^kavrel_' | sort || true)
if [ "$declared" != "$exported" ]; then
  diff <(echo "$declared") <(echo "$exported") || true
  fail "the C functions of libkavrel.so differ from those kavrel_c.h declares"
fi
grep -q 'Kavrel::InitModel' "$work/symbols.txt" || fail "Kavrel::InitModel is not exported"
echo "$(grep -c ' Kavrel::' "$work/symbols.txt") Kavrel symbols and $(wc -l <<<"$exported") C functions, nothing else of ours"
echo "examples: all passed"

#!/usr/bin/env bash
# The Windows build and its tests under Wine: builds the win32 preset (kavrel.dll, vardo.dll,
# the tools and the test programs, all 32-bit), checks what kavrel.dll exports and imports,
# builds two small hosts with mingw against the public headers and kavrel.dll alone (one C++
# through class Kavrel, one C through kavrel_c.h) and runs them, then runs the tests (the C
# interface's test among them) as Windows programs under a 32-bit Wine prefix of its own.
#
# Usage: scripts/win32.sh [--no-tests]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-win32-deps.sh

jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
build=build/win32

werror=()
[ -n "${KAVREL_WARNINGS_AS_ERRORS:-}" ] && werror=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
cmake --preset win32 "${werror[@]}" >/dev/null
cmake --build --preset win32 -j "$jobs"

echo "== kavrel.dll exports class Kavrel and the C functions of kavrel_c.h, nothing else"
objdump=i686-w64-mingw32-objdump
headers=$("$objdump" -p "$build/bin/kavrel.dll")
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {table = 1; next} table && NF == 0 {exit}
               table {print $NF}' <<<"$headers")
[ -n "$exports" ] || { echo "kavrel.dll: no export table" >&2; exit 1; }
others=$(c++filt <<<"$exports" |
  grep -v -E '^(Kavrel::|typeinfo for Kavrel$|typeinfo name for Kavrel$|vtable for Kavrel$|kavrel_[a-z0-9_]+$)' ||
  true)
if [ -n "$others" ]; then
  echo "kavrel.dll exports more than class Kavrel and the C interface:" >&2
  echo "$others" >&2
  exit 1
fi
declared=$(tr '\n' ' ' <include/kavrel/kavrel_c.h | grep -oE 'KAVREL_CALL +kavrel_[a-z0-9_]+' |
  awk '{print $2}' | sort)
exported=$(grep -E '^kavrel_' <<<"$exports" | sort || true)
if [ "$declared" != "$exported" ]; then
  echo "kavrel.dll's C functions differ from those kavrel_c.h declares:" >&2
  diff <(echo "$declared") <(echo "$exported") >&2 || true
  exit 1
fi
echo "$(wc -l <<<"$exports") exports: class Kavrel and the $(wc -l <<<"$exported") C functions"

echo "== kavrel.dll needs only system DLLs and vardo.dll (the runtime is linked in)"
imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$headers" | sort -u)
unexpected=$(grep -v -x -E 'kernel32\.dll|advapi32\.dll|msvcrt\.dll|ws2_32\.dll|vardo\.dll' <<<"$imports" || true)
if [ -n "$unexpected" ]; then
  echo "kavrel.dll needs DLLs that are not beside it:" >&2
  echo "$unexpected" >&2
  exit 1
fi
echo "$(tr '\n' ' ' <<<"$imports")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEARCH=win32 WINEPREFIX="$work/wine" WINEDEBUG=-all
echo "== a 32-bit Wine prefix"
wineboot -i >/dev/null 2>&1

echo "== a host built with mingw against Kavrel.h and kavrel.dll, run under Wine"
mkdir -p "$work/host"
i686-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror -static -I include \
  examples/win32-host/main.cpp "$build/kavrel.dll.a" -o "$work/host/win32-host.exe"
cp "$build/bin/kavrel.dll" "$build/bin/vardo.dll" "$work/host/"
wine "$work/host/win32-host.exe"
[ -d "$work/host/log" ] || { echo "win32-host: no log folder beside the program" >&2; exit 1; }

echo "== the C test program built with the mingw C compiler against kavrel_c.h, run under Wine"
i686-w64-mingw32-gcc-posix -std=c11 -O2 -Wall -Wextra -Wpedantic -Werror -I include \
  tests/c/c_interface_test.c "$build/kavrel.dll.a" -o "$work/host/c_interface_test.exe"
wine "$work/host/c_interface_test.exe" errors

if [ "${1:-}" = "--no-tests" ]; then exit 0; fi

echo "== the tests as Windows programs under Wine"
start=$(date +%s)
ctest --preset win32 -j "$jobs"
echo "== Wine tests took $(($(date +%s) - start)) s"

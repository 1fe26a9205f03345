#!/usr/bin/env bash
# The Windows build and its tests under Wine: builds the win32 preset (kavrel.dll, vardo.dll,
# the tools and the test programs, all 32-bit), checks what kavrel.dll exports and imports,
# builds two small hosts with mingw against the public headers and kavrel.dll alone (one C++
# through class Kavrel, one C through kavrel_c.h) and runs them, then runs the tests (the C
# interface's test among them) as Windows programs under a Wine prefix of its own.
#
# Usage: scripts/win32.sh [--win64] [--no-tests | --e2e-tests | --tests-in=AREA,AREA...]
#   --win64      the same for 64-bit Windows: the win64 preset, under a 64-bit Wine prefix
#                (scripts/win64.sh passes it)
#   --no-tests   stop after the hosts
#   --tests-in=  of the tests, only those of the folders tests/AREA/ named, and the C
#                interface's; only their programs are built (CI's form: see .ci/run)
#   --e2e-tests  the same as --tests-in=e2e
# Without either, every test runs (about 20 minutes on a 2-core machine).
set -euo pipefail
cd "$(dirname "$0")/.."

bits=32
run_tests=1
for arg in "$@"; do
  case "$arg" in
    --win64) bits=64 ;;
    --no-tests) run_tests=0 ;;
    --e2e-tests) run_tests=some areas=e2e ;;
    --tests-in=*) run_tests=some areas=${arg#--tests-in=} ;;
    *)
      echo "usage: scripts/win32.sh [--win64] [--no-tests | --e2e-tests | --tests-in=AREA,...]" >&2
      exit 2
      ;;
  esac
done

bash scripts/install-deps.sh
bash scripts/install-win32-deps.sh

if [ "$bits" = 64 ]; then
  preset=win64 triple=x86_64-w64-mingw32 wine_arch=win64
else
  preset=win32 triple=i686-w64-mingw32 wine_arch=win32
fi

jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6
build=build/$preset

werror=()
[ -n "${KAVREL_WARNINGS_AS_ERRORS:-}" ] && werror=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
cmake --preset "$preset" "${werror[@]}" >/dev/null
if [ "$run_tests" = some ]; then
  # The test files of the areas named.
  area_files=()
  for area in ${areas//,/ }; do
    [ -d "tests/$area" ] || { echo "no folder tests/$area" >&2; exit 2; }
    area_files+=(tests/"$area"/*_test.cpp)
  done
  # Only what those tests, the C interface's and the hosts below run: the DLLs, the local media
  # server and those test programs (a fresh 2-core machine saves minutes).
  area_targets=$(printf '%s\n' "${area_files[@]}" | xargs -n1 basename | sed 's/\.cpp$//')
  # shellcheck disable=SC2086
  cmake --build --preset "$preset" -j "$jobs" --target kavrel vardo nss-server c_interface_test \
    $area_targets
else
  cmake --build --preset "$preset" -j "$jobs"
fi

echo "== kavrel.dll exports class Kavrel (mingw's and Microsoft's names) and kavrel_c.h's C"
echo "   functions, nothing else"
objdump=$triple-objdump
headers=$("$objdump" -p "$build/bin/kavrel.dll")
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {table = 1; next} table && NF == 0 {exit}
               table {print $NF}' <<<"$headers" | sort)
[ -n "$exports" ] || { echo "kavrel.dll: no export table" >&2; exit 1; }
# The class's names are those clang gives the members of Kavrel.h for both compilers
# (cmake/win32/kavrel_exports.py, run by the build); the C functions those kavrel_c.h declares.
class_names=$(sort "$build/kavrel-class-exports.txt")
declared=$(tr '\n' ' ' <include/kavrel/kavrel_c.h | grep -oE 'KAVREL_CALL +kavrel_[a-z0-9_]+' |
  awk '{print $2}' | sort)
expected=$(printf '%s\n%s\n' "$class_names" "$declared" | sort)
if [ "$expected" != "$exports" ]; then
  echo "kavrel.dll's exports differ from class Kavrel's names and kavrel_c.h's functions" \
    "(< expected only, > exported only):" >&2
  diff <(echo "$expected") <(echo "$exports") >&2 || true
  exit 1
fi
echo "$(wc -l <<<"$exports") exports: class Kavrel under $(grep -c '^_Z' <<<"$class_names")" \
  "mingw and $(grep -c '^?' <<<"$class_names") Microsoft names," \
  "and the $(wc -l <<<"$declared") C functions"

echo "== kavrel.dll needs only system DLLs and vardo.dll (the runtime is linked in)"
imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$headers" | sort -u)
unexpected=$(grep -v -x -E 'kernel32\.dll|advapi32\.dll|msvcrt\.dll|ws2_32\.dll|vardo\.dll' \
  <<<"$imports" || true)
if [ -n "$unexpected" ]; then
  echo "kavrel.dll needs DLLs that are not beside it:" >&2
  echo "$unexpected" >&2
  exit 1
fi
echo "$(tr '\n' ' ' <<<"$imports")"

work=$(mktemp -d)
# The prefix's wineserver (and a program it still runs) can write into the prefix after the
# last test has ended: stop it and wait for it before the prefix is removed. Leaving the
# temporary folder behind must not turn a passing run into a failing one.
remove_work() {
  local status=$?
  WINEPREFIX="$work/wine" wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="$work/wine" wineserver -w >/dev/null 2>&1 || true
  rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work" || true; }
  exit "$status"
}
trap remove_work EXIT
export WINEARCH=$wine_arch WINEPREFIX="$work/wine" WINEDEBUG=-all
echo "== a $bits-bit Wine prefix"
# On a loaded machine wineboot can give up while its first start builds the prefix (seen once
# as exit 53 with 64-bit Wine on 2 busy cores): one more try, in a fresh prefix.
if ! wineboot -i >/dev/null 2>&1; then
  echo "wineboot failed ($?); once more in a fresh prefix"
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
fi

echo "== a host built with mingw against Kavrel.h and kavrel.dll, run under Wine"
mkdir -p "$work/host"
"$triple-g++-posix" -std=c++20 -O2 -Wall -Wextra -Werror -static -I include \
  examples/win32-host/main.cpp "$build/kavrel.dll.a" -o "$work/host/win32-host.exe"
cp "$build/bin/kavrel.dll" "$build/bin/vardo.dll" "$work/host/"
wine "$work/host/win32-host.exe"
[ -d "$work/host/log" ] || { echo "win32-host: no log folder beside the program" >&2; exit 1; }

echo "== the C test program built with the mingw C compiler against kavrel_c.h, run under Wine"
"$triple-gcc-posix" -std=c11 -O2 -Wall -Wextra -Wpedantic -Werror -I include \
  tests/c/c_interface_test.c "$build/kavrel.dll.a" -o "$work/host/c_interface_test.exe"
wine "$work/host/c_interface_test.exe" errors

echo "== a host built in Microsoft's mode (clang, lld-link, no Microsoft library), run under Wine"
# kavrel.lib, the import library such a host links, from the export table checked above; and
# import libraries of the few kernel32.dll and msvcrt.dll functions the host calls.
msvc=$work/msvc
mkdir -p "$msvc"
if [ "$bits" = 64 ]; then
  msvc_target=x86_64-pc-windows-msvc dlltool_machine=i386:x86-64 link_machine=x64
else
  msvc_target=i686-pc-windows-msvc dlltool_machine=i386 link_machine=x86
fi
{
  echo "LIBRARY kavrel.dll"
  echo "EXPORTS"
  # The vftable and mingw's vtable and type information are data.
  awk '{ print "  " $0 ((/^\?\?_7|^_ZT/) ? " DATA" : "") }' <<<"$exports"
} >"$msvc/kavrel.def"
llvm-dlltool -m "$dlltool_machine" -d "$msvc/kavrel.def" -D kavrel.dll -l "$build/kavrel.lib"
for dll in kernel32 msvcrt; do
  # 32-bit kernel32 names carry their argument bytes (stdcall); -k drops them from the import.
  sed -E "$([ "$bits" = 64 ] && echo 's/@[0-9]+$//')" "tests/msvc-host/$dll.def" >"$msvc/$dll.def"
  llvm-dlltool -m "$dlltool_machine" -k -d "$msvc/$dll.def" -l "$msvc/$dll.lib"
done
build_msvc_host() {  # <program name> [compiler options...]
  local name=$1
  shift
  clang++ --target="$msvc_target" -std=c++20 -O2 -Wall -Wextra -Werror -ffreestanding \
    -nostdinc++ -isystem cmake/win32/freestanding -I include -fno-exceptions -fno-rtti "$@" \
    -c tests/msvc-host/msvc_host.cpp -o "$msvc/$name.obj"
  lld-link /nologo /entry:HostEntry /subsystem:console /machine:"$link_machine" /nodefaultlib \
    "$msvc/$name.obj" "$build/kavrel.lib" "$msvc/kernel32.lib" "$msvc/msvcrt.lib" \
    /out:"$work/host/$name.exe"
}
build_msvc_host msvc_host
wine "$work/host/msvc_host.exe" errors
if [ "$bits" = 32 ]; then
  echo "== the same host with stdcall as its default convention (-mrtd, as /Gz): Kavrel.h's"
  echo "   explicit __cdecl keeps the static members and callbacks as the DLL has them"
  build_msvc_host msvc_host_gz -mrtd
  wine "$work/host/msvc_host_gz.exe" errors
fi
for transport in udp rp tcp; do
  python3 tests/c/with_nss_server.py wine "$build/bin/nss-server.exe" --transport "$transport" \
    --fps 50 --frames 150 --video-bytes 3000 -- wine "$work/host/msvc_host.exe" stream \
    "$transport" {port}
done

if [ "$run_tests" = 0 ]; then exit 0; fi

selection=()
if [ "$run_tests" = some ]; then
  # The suites of those files (a parameterised suite's name has its prefix before a slash).
  suites=$(grep -hoE '^(TEST|TEST_F|TEST_P)\([A-Za-z0-9_]+' "${area_files[@]}" |
    sed -E 's/.*\(//' | sort -u | paste -sd '|')
  selection=(-R "^([A-Za-z0-9_]+/)?($suites)\.|^c_interface\.")
  echo "== the tests of tests/{$areas}/ and the C interface's as Windows programs under Wine"
else
  echo "== the tests as Windows programs under Wine"
fi
start=$(date +%s)
# A test that fails is run once more: under Wine on a loaded machine a test program now and
# then loses its wineserver connection ("wine client error:0: recvmsg: Connection reset by
# peer", seen once on 2 cores) and ends before its first line. The first run's failure and its
# output stay in the log; the Linux builds run the same tests without a second chance.
ctest --preset "$preset" -j "$jobs" --repeat until-pass:2 "${selection[@]}"
echo "== Wine tests took $(($(date +%s) - start)) s"

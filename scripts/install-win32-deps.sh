#!/usr/bin/env bash
# Installs what the win32 and win64 presets and their tests under Wine need when it is missing:
# the mingw-w64 cross compilers for 32- and 64-bit Windows (posix thread model), 32- and 64-bit
# Wine, and clang, lld and the LLVM tools, which name the class's members as Microsoft's compiler
# does and build the MSVC-mode test host. 32-bit Wine comes from the i386 architecture, which is
# added first. As root it installs with apt-get; otherwise it names
# what is missing and fails.
set -euo pipefail

packages=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 wine wine32:i386 wine64 clang lld llvm)
need=()
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "== installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq -o DPkg::Lock::Timeout=900
  apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${need[@]}" >/dev/null
else
  echo "missing packages: ${need[*]} (install them, or run as root)" >&2
  exit 1
fi

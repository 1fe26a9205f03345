#!/usr/bin/env bash
# Installs what the win32 preset and its tests under Wine need when it is missing: the mingw-w64
# cross compiler for 32-bit Windows (posix thread model) and 32-bit Wine. Wine comes from the
# i386 architecture, which is added first. As root it installs with apt-get; otherwise it names
# what is missing and fails.
set -euo pipefail

packages=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386)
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

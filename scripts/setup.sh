#!/bin/bash
# Installs what the build and the tests need on Debian 12, if it is missing:
# the i386 architecture, the mingw-w64 cross compilers (32-bit, and 64-bit
# for the 64-bit DLL), Wine (32-bit, and 64-bit for the 64-bit tests), LLVM's
# dlltool, CMake, GoogleTest's sources, CLI11, clang 14 with libFuzzer and
# the sanitizers for the host fuzz targets, the ja_JP.UTF-8 locale that the
# double-byte code page tests run under, and pkgconf for the SDK's test.
# Runs as root, or through sudo.
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
elif command -v sudo >/dev/null 2>&1; then
  as_root() { sudo "$@"; }
else
  echo "setup: run as root, or install sudo" >&2
  exit 1
fi

packages=(cmake make g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-tools
          g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
          llvm wine wine32 wine64 googletest locales libcli11-dev pkgconf clang-14 libclang-rt-14-dev)

missing=()
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
  need_update=1
fi
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed; then
    missing+=("$package")
  fi
done
if [ "${#missing[@]}" -gt 0 ] || [ -n "${need_update:-}" ]; then
  echo "setup: installing ${missing[*]:-(none)}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  if [ "${#missing[@]}" -gt 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      "${missing[@]}" >/dev/null
  fi
fi

if ! locale -a 2>/dev/null | grep -qix 'ja_JP.utf8'; then
  echo "setup: generating the ja_JP.UTF-8 locale"
  as_root localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
fi

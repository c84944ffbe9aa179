#!/bin/bash
# Installs what the build and the tests need on Debian 12, if it is missing:
# the i386 architecture, the mingw-w64 cross compiler, Wine (32-bit), LLVM's
# dlltool, CMake, GoogleTest's sources, CLI11, clang 14 with libFuzzer and
# the sanitizers for the host fuzz targets, the ja_JP.UTF-8 locale that the
# double-byte code page tests run under, pkgconf for the SDK's test; for
# pelmora serve nlohmann-json, cpp-httplib's header from Debian's source
# package, uPlot from npm, and for its tests Node.js, puppeteer-core,
# Chromium and Prometheus.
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
          llvm wine wine32 googletest locales libcli11-dev pkgconf clang-14 libclang-rt-14-dev
          nlohmann-json3-dev chromium prometheus git xz-utils)
# Node.js with npm: Debian's, unless a Node.js that brings its own npm is there.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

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

# cpp-httplib as one header: Debian's binary package holds only the
# declarations (the rest is compiled into a library for the host), so the
# header comes from Debian's source package of it, with Debian's patches,
# fetched through apt with the system's own sources switched to source.
cd "$(dirname "$0")/.."
httplib_dir=.deps/cpp-httplib
if [ ! -f "$httplib_dir/httplib.h" ]; then
  echo "setup: fetching cpp-httplib's source package"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/parts" "$work/lists/partial" "$work/source"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > "$work/parts/debian.sources"
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$work/parts/debian.list"
  fi
  touch "$work/none.list"
  apt_source=(-o "Dir::Etc::SourceList=$work/none.list" -o "Dir::Etc::SourceParts=$work/parts"
              -o "Dir::State::Lists=$work/lists" -o APT::Sandbox::User=root)
  apt-get -qq "${apt_source[@]}" update
  (cd "$work/source" && apt-get -qq "${apt_source[@]}" source --download-only cpp-httplib)
  mkdir -p "$work/tree"
  tar -xf "$work"/source/cpp-httplib_*.orig.tar.* -C "$work/tree" --strip-components=1
  tar -xf "$work"/source/cpp-httplib_*.debian.tar.* -C "$work/tree"
  if [ -f "$work/tree/debian/patches/series" ]; then
    grep -v '^#' "$work/tree/debian/patches/series" | while read -r patch _; do
      [ -n "$patch" ] && git -C "$work/tree" apply "debian/patches/$patch"
    done
  fi
  mkdir -p "$httplib_dir"
  cp "$work/tree/httplib.h" "$work/tree/LICENSE" "$httplib_dir/"
fi

# npm packages at the versions their lock files pin.
for dir in tools/pelmora/serve/page tests/serve; do
  if [ ! -f "$dir/node_modules/.package-lock.json" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "setup: installing the npm packages of $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  fi
done

#!/bin/sh
# Builds the config parser and its fuzz driver with the host's compiler and
# sanitizers, and runs it: the parser needs no Windows header, and keeps its
# promises on any input.
#   host_check.sh <host c++> <sim folder> <output folder>
set -eu
cxx=$1 sim=$2 out=$3
mkdir -p "$out"
"$cxx" -std=c++17 -O1 -g -Wall -Wextra -Wshadow -Werror -fsanitize=address,undefined \
  -fno-sanitize-recover=all -I "$sim/.." -I "$sim/tests" \
  "$sim/config.cpp" "$sim/tests/host/config_fuzz.cpp" -o "$out/config_fuzz"
"$out/config_fuzz"

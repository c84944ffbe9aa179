#!/bin/sh
# Builds the config parser with the fuzz target's checks and a driver of
# its own with the host's compiler and sanitizers, and runs it: the parser
# needs no Windows header, and keeps its promises on any input.
#   host_check.sh <host c++> <source folder> <output folder>
set -eu
cxx=$1 src=$2 out=$3
mkdir -p "$out"
"$cxx" -std=c++17 -O1 -g -Wall -Wextra -Wshadow -Werror -fsanitize=address,undefined \
  -fno-sanitize-recover=all -I "$src" -I "$src/fuzz" -I "$src/sim/tests" \
  "$src/sim/config.cpp" "$src/fuzz/fuzz_sim_config.cpp" "$src/sim/tests/host/config_driver.cpp" \
  -o "$out/config_driver"
"$out/config_driver"

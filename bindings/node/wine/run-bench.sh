#!/bin/sh
# Runs the package's benchmark with Node.js for Windows under Wine, against
# the package as npm packs it and the simulator, and prints its report:
#   run-bench.sh WINE_RUN NODE_EXE MODULES PACKAGE WORK SIM_DIR C_LOOP_DLL [rounds] [calls]
set -eu
[ "$#" -ge 7 ] || { echo "usage: $0 WINE_RUN NODE_EXE MODULES PACKAGE WORK SIM_DIR C_LOOP_DLL [rounds] [calls]" >&2; exit 2; }
wine_run=$1 node_exe=$2 modules=$3 package=$4 work=$5 sim_dir=$6 loop=$7
shift 7
here=$(dirname "$0")
. "$here/install.sh"

[ -f "$node_exe" ] || { echo "Node.js for Windows is missing ($node_exe): run scripts/setup.sh" >&2; exit 1; }
install_package "$package" "$modules" "$work"
cp "$here/../bench/read_integer.cjs" "$work/"
cd "$work"
status=0
NODE_SKIP_PLATFORM_CHECK=1 "$wine_run" "$node_exe" read_integer.cjs report.txt \
  "$(windows "$loop")" "$(windows "$sim_dir")" "$(windows "$work/scratch")" "$@" \
  </dev/null >node.out 2>node.err || status=$?
cat report.txt node.out node.err 2>/dev/null || true
exit "$status"

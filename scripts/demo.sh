#!/bin/bash
# Sets up what is missing, builds the library, the simulator and the tool,
# and shows them at work under Wine:
#   1. the demo client against the stand-in provider on the Phar Lap setting;
#   2. the simulator registered as an installation on Wine's desktop;
#   3. pelmora.exe writing into a simulated device, and a separate program
#      reading the values back through pelmora.dll;
#   4. pelmora locate explaining that desktop set-up.
# The registration is removed again on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS: how many compilers, and tests, run at once (default 8; JOBS=2 on a
# small machine). The presets leave it to the caller.
jobs=${JOBS:-8}
case "$jobs" in
  ''|*[!0-9]*|0*) echo "demo: JOBS must be a whole number of jobs, 1 or more, not '$jobs'" >&2; exit 2 ;;
esac
bash scripts/setup.sh
cmake --preset x86 >/dev/null
cmake --build --preset x86 -j "$jobs" --target pelmora standin_complete pelmora_demo pelmora_readback \
  pelmora_sim pelmora_tool
build="$PWD/build/x86"
run() { echo "\$ $*"; "$build/wine-run.sh" "$@"; }
"$build/wine-prefix.sh" start
cleanup() {
  "$build/wine-run.sh" pelmora.exe sim unregister >/dev/null 2>&1 || true
  "$build/wine-prefix.sh" stop
}
trap cleanup EXIT
cd "$build/bin"

echo "== 1. The demo client against the stand-in provider (Phar Lap setting)"
run pelmora_demo.exe "$@"

echo
echo "== 2. The simulator, registered as an installation of the run-time on this desktop"
run pelmora.exe sim register
run pelmora.exe sim show

echo
echo "== 3. pelmora writes into the simulated device daq1; another program reads it back"
run pelmora.exe sim reset daq1
run pelmora.exe write double daq1 0 3.25 -1e-300 6.02214076e23
readback=$(run pelmora_readback.exe daq1 0 3 | tr -d '\r')
echo "$readback"
# The reader prints 17 significant digits: the doubles nearest the texts written.
expected=$'$ pelmora_readback.exe daq1 0 3\ndaq1+0: 3.25\ndaq1+8: -1e-300\ndaq1+16: 6.0221407599999999e+23'
if [ "$readback" != "$expected" ]; then
  echo "demo: the values read back are not the values written" >&2
  exit 1
fi

echo
echo "== 4. pelmora locate: where pelmora.dll finds its provider on this desktop, and why"
run pelmora.exe locate
echo
echo "demo: every step did what it should"

#!/bin/bash
# Sets up what is missing, builds everything and runs the whole test suite
# under Wine (the 32-bit build, then the 64-bit one, which uses the 32-bit
# build's helper and providers), then every host fuzz target for a short, bounded time
# (PELMORA_FUZZ_SECONDS each, 15 unless set; the targets run side by side).
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS: how many compilers, and tests, run at once (default 8; JOBS=2 on a
# small machine). The presets leave it to the caller.
jobs=${JOBS:-8}
case "$jobs" in
  ''|*[!0-9]*|0*) echo "test: JOBS must be a whole number of jobs, 1 or more, not '$jobs'" >&2; exit 2 ;;
esac
bash scripts/setup.sh
# Both builds before the tests: the SDK archive of the x86 build carries the
# x64 build's files.
cmake --preset x86
cmake --build --preset x86 -j "$jobs"
cmake --preset x64
cmake --build --preset x64 -j "$jobs"
# Wine 8's server can die of a fault of its own under many test
# programs at once ("wineserver crashed" in its log), and takes whatever
# tests were running with it. Only then are the failed tests run once more,
# with a new server; any other failure stands.
run_tests() {
  local preset=$1 log=build/$1/wineserver.log
  ctest --preset "$preset" -j "$jobs" && return 0
  if grep -q 'wineserver crashed' "$log" 2>/dev/null; then
    echo "test: the Wine server of build/$preset crashed; running the failed tests once more"
    ctest --preset "$preset" -j "$jobs" --rerun-failed
  else
    return 1
  fi
}
run_tests x86
run_tests x64
bash scripts/fuzz.sh "${PELMORA_FUZZ_SECONDS:-15}"

#!/bin/bash
# Sets up what is missing, builds everything and runs the whole test suite
# under Wine (the 32-bit build, then the 64-bit one, which uses the 32-bit
# build's helper and providers), then every host fuzz target for a short, bounded time
# (PELMORA_FUZZ_SECONDS each, 15 unless set; the targets run side by side).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Both builds before the tests: the SDK archive of the x86 build carries the
# x64 build's files.
cmake --preset x86
cmake --build --preset x86
cmake --preset x64
cmake --build --preset x64
ctest --preset x86
ctest --preset x64
bash scripts/fuzz.sh "${PELMORA_FUZZ_SECONDS:-15}"

#!/bin/bash
# Sets up what is missing, builds everything and runs the whole test suite
# under Wine, then every host fuzz target for a short, bounded time
# (PELMORA_FUZZ_SECONDS each, 15 unless set; the targets run side by side).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset x86
cmake --build --preset x86
ctest --preset x86
bash scripts/fuzz.sh "${PELMORA_FUZZ_SECONDS:-15}"

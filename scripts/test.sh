#!/bin/bash
# Sets up what is missing, builds everything and runs the whole test suite
# under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset x86
cmake --build --preset x86
ctest --preset x86

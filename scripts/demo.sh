#!/bin/bash
# Sets up what is missing, builds pelmora.dll and runs the demo client under
# Wine against the stand-in provider on the Phar Lap setting.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset x86 >/dev/null
cmake --build --preset x86 --target pelmora standin_complete pelmora_demo
build="$PWD/build/x86"
"$build/wine-prefix.sh" start
trap '"$build/wine-prefix.sh" stop' EXIT
cd "$build/bin"
"$build/wine-run.sh" pelmora_demo.exe "$@"

#!/bin/sh
# Compiles check.mts and check.cts against the packed package's
# declarations with TypeScript (strict), on the host:
#   run.sh NODE TSC PACKAGE WORK
# NODE is the host's node, TSC TypeScript's bin/tsc, WORK a folder made anew.
set -eu
[ "$#" -eq 4 ] || { echo "usage: $0 NODE TSC PACKAGE WORK" >&2; exit 2; }
node=$1 tsc=$2 package=$3 work=$4
[ -f "$tsc" ] || { echo "TypeScript is missing ($tsc): run scripts/setup.sh" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/node_modules/pelmora"
tar -xzf "$package" -C "$work/node_modules/pelmora" --strip-components=1
cp "$(dirname "$0")"/check.mts "$(dirname "$0")"/check.cts "$(dirname "$0")"/tsconfig.json "$work/"
cd "$work"
"$node" "$tsc" -p tsconfig.json
echo "the declarations compile as ES module and as CommonJS, and refuse every misuse"

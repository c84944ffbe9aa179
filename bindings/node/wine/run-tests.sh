#!/bin/sh
# Runs the package's tests (node:test) with Node.js for Windows under Wine,
# against the package as npm packs it, installed beside koffi's Windows
# build:
#   run-tests.sh WINE_RUN NODE_EXE MODULES PACKAGE WORK SIM_DIR LIBRARY EXPORTS ARCH
# WINE_RUN runs a Windows program in the build's prefix; NODE_EXE is
# node.exe; MODULES the node_modules folder that holds koffi for Windows;
# PACKAGE the .tgz; WORK a folder for the installation, the tests and their
# report (made anew); SIM_DIR the simulator's folder; LIBRARY a pelmora.dll
# for the tests that name one; EXPORTS the library's .def file; ARCH the
# process.arch that NODE_EXE must have (ia32 or x64). PELMORA_NODE_TESTS,
# when set, names the test files to run (test/names.test.cjs), instead of
# all of them.
# Node's standard output to a pipe fails under Wine, so the report goes to
# a file, which is printed afterwards. Exits with 0 only when node did and
# the report counts passed tests and no failure.
set -eu
[ "$#" -eq 9 ] || { echo "usage: $0 WINE_RUN NODE_EXE MODULES PACKAGE WORK SIM_DIR LIBRARY EXPORTS ARCH" >&2; exit 2; }
wine_run=$1 node_exe=$2 modules=$3 package=$4 work=$5 sim_dir=$6 library=$7 exports=$8 arch=$9
here=$(dirname "$0")
. "$here/install.sh"

[ -f "$node_exe" ] || { echo "Node.js for Windows is missing ($node_exe): run scripts/setup.sh" >&2; exit 1; }
install_package "$package" "$modules" "$work"
cp -R "$here/../test" "$work/test"
cp "$here/../example.cjs" "$work/"
mkdir -p "$work/scratch"

cd "$work"
status=0
NODE_SKIP_PLATFORM_CHECK=1 \
PELMORA_TEST_SCRATCH=$(windows "$work/scratch") \
PELMORA_TEST_SIM_DIR=$(windows "$sim_dir") \
PELMORA_TEST_LIBRARY=$(windows "$library") \
PELMORA_TEST_EXPORTS=$(windows "$exports") \
PELMORA_TEST_ARCH=$arch \
  "$wine_run" "$node_exe" --test --test-reporter=tap --test-reporter-destination=report.tap \
  ${PELMORA_NODE_TESTS:-test/*.test.cjs test/*.test.mjs} </dev/null >node.out 2>node.err || status=$?
cat report.tap 2>/dev/null || true
cat node.out node.err
if [ "$status" -ne 0 ]; then
  echo "node exited with $status" >&2
  exit 1
fi
grep -q '^# pass [1-9]' report.tap && grep -q '^# fail 0$' report.tap || {
  echo "the report has no passed test, or a failed one" >&2
  exit 1
}

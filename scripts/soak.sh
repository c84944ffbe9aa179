#!/bin/bash
# Runs the stress tests for MINUTES minutes, all at once, each test case in
# a process of its own, then prints their figures (throughput, cycles, torn
# reads, leaks) and any fault. Not part of CI, which runs the same programs
# for a few seconds each (ctest --preset x86 -L stress). Builds first if
# needed; exits 1 when any test failed.
#
#   bash scripts/soak.sh MINUTES      # e.g. 10, or 0.5
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS: how many compilers, and tests, run at once (default 8; JOBS=2 on a
# small machine). The presets leave it to the caller.
jobs=${JOBS:-8}
case "$jobs" in
  ''|*[!0-9]*|0*) echo "soak: JOBS must be a whole number of jobs, 1 or more, not '$jobs'" >&2; exit 2 ;;
esac

minutes=${1:-}
if ! [[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || [ "$(awk "BEGIN { print ($minutes > 0) }")" != 1 ]; then
  echo "usage: bash scripts/soak.sh MINUTES" >&2
  exit 2
fi
seconds=$(awk "BEGIN { print $minutes * 60 }")

build=build/x86
if [ ! -f "$build/CMakeCache.txt" ]; then
  bash scripts/setup.sh
  cmake --preset x86
fi
cmake --build --preset x86 -j "$jobs"

logs=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-soak.XXXXXX")
"$build/wine-prefix.sh" start
trap '"$build/wine-prefix.sh" stop' EXIT

# Every test case of every stress program, started together.
names=()
pids=()
for program in "$build"/stress/stress_*.exe; do
  [ "$(basename "$program")" = stress_worker.exe ] && continue
  suite=
  while IFS= read -r line; do
    line=${line%$'\r'}
    case "$line" in
      [A-Za-z]*.) suite=${line%.} ;;
      "  "*)
        name="$suite.${line#  }"
        name=${name%% *}
        PELMORA_STRESS_SECONDS=$seconds timeout $((${seconds%.*} + 600)) \
          "$build/wine-run.sh" "$program" --gtest_filter="$name" >"$logs/$name.log" 2>&1 &
        names+=("$name")
        pids+=($!)
        ;;
    esac
  done < <("$build/wine-run.sh" "$program" --gtest_list_tests)
done
echo "soak: ${#names[@]} tests for $minutes min, logs in $logs"

failed=0
for i in "${!names[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  log="$logs/${names[$i]}.log"
  if [ "$rc" = 0 ] && grep -q '^\[  PASSED  \]' "$log" && ! grep -q '^\[  FAILED  \]' "$log"; then
    echo "passed  ${names[$i]}"
  else
    echo "FAILED  ${names[$i]} (exit $rc), $log:"
    grep -E -A6 'Failure|^fault:' "$log" | head -40 | sed 's/^/    /' || true
    failed=1
  fi
done
echo
grep -h '^\[ figure' "$logs"/*.log | sed 's/^\[ figure   \] //' || true
if [ "$failed" = 0 ]; then
  echo "soak: no fault in $minutes min"
else
  echo "soak: FAULTS, see above"
fi
exit "$failed"

#!/bin/bash
# Builds the host fuzz targets (cmake --preset fuzz: clang, libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs every one of them
# for the given number of seconds (default 10), side by side. Each starts
# from its seed corpus in fuzz/corpus/<target> and what it found in earlier
# runs, in build/fuzz/corpus/<target>, with the words of
# fuzz/dict/<target>.dict when there is one. Prints the executions of each;
# exits with 1 when a target found a fault, and says where its input was kept.
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
# JOBS: how many compilers, and tests, run at once (default 8; JOBS=2 on a
# small machine). The presets leave it to the caller.
jobs=${JOBS:-8}
case "$jobs" in
  ''|*[!0-9]*|0*) echo "fuzz: JOBS must be a whole number of jobs, 1 or more, not '$jobs'" >&2; exit 2 ;;
esac
seconds="${1:-10}"
case "$seconds" in
  ''|*[!0-9]*|0*) echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2; exit 2 ;;
esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null

out=build/fuzz
mapfile -t targets < "$out/fuzz-targets.txt"
pids=()
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  mkdir -p "$out/corpus/$target" "$out/findings/$target" "$out/logs"
  dict=()
  [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
  # New inputs go to the first folder, never into the tree's seeds.
  "$out/bin/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$out/findings/$target/" "${dict[@]}" \
      "$out/corpus/$target" "fuzz/corpus/$target" >"$out/logs/$target.log" 2>&1 &
  pids+=("$!")
done

failed=0
printf '%-22s %14s %10s  %s\n' target executions exec/s result
i=0
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  if wait "${pids[$i]}"; then result=ok; else result=FAULT; failed=1; fi
  i=$((i + 1))
  log="$out/logs/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  printf '%-22s %14s %10s  %s\n' "$target" "${runs:-?}" "${rate:-?}" "$result"
  if [ "$result" != ok ]; then
    grep -a -m 1 -A 2 -E 'check failed|ERROR: (Address|Undefined|libFuzzer)|runtime error' "$log" | sed 's/^/    /' || true
    echo "    input kept in $out/findings/$target/, log in $log"
  fi
done
exit "$failed"

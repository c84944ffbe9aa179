#!/bin/sh
# Every access operation makes exactly one call, indirect through the
# provider table, and no other: no allocation, no lock, no helper; and none
# loads or stores a value with the FPU. Reads the
# compiled objects of the library, so an added call anywhere in an access
# path (a log line, a lock, a copy routine) fails here.
#   access_calls.sh <objdump> <object>...
objdump=$1
shift
"$objdump" -d --no-show-raw-insn "$@" | awk '
  /^[0-9a-f]+ <_Pelmora_(Read|Write|SharedMemorySize)[A-Za-z]*@[0-9]+>:$/ {
    name = $2; gsub(/[<>:]/, "", name); functions[name] = 0; current = name; next
  }
  /^[0-9a-f]+ </ { current = ""; next }
  current != "" && /\tcall / {
    functions[current]++
    if ($0 !~ /call +\*0x[0-9a-f]+$/) { bad[current] = $0 }
  }
  # No value passes through the FPU: an x87 load and store quiets a
  # signalling NaN, so a written float or double would change its bits.
  current != "" && /\tf(ld|lds|ldl|st|stp|stps|stpl|sts|stl) / { bad[current] = $0 }
  # Jumps stay inside the function: a tail call would be a second call.
  current != "" && /\tjmp / {
    if (index($0, "<" current) == 0) { bad[current] = $0 }
  }
  END {
    status = 0; count = 0
    for (name in functions) {
      count++
      if (functions[name] != 1) { printf "%s makes %d calls\n", name, functions[name]; status = 1 }
      if (name in bad) { printf "%s: %s\n", name, bad[name]; status = 1 }
    }
    if (count == 0) { print "no access operations found"; status = 1 }
    if (status == 0) printf "%d access operations, one indirect call each\n", count
    exit status
  }'

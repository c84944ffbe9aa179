#!/bin/sh
# No code in these objects loads or stores a value with the FPU: an x87 load
# quiets a signalling NaN, so a float or double passed on that way would
# change its bits. For the helper of the 64-bit DLL, which passes every
# value of the 64-bit programs on to the library.
#   no_x87.sh <objdump> <object>...
objdump=$1
shift
"$objdump" -d --no-show-raw-insn --demangle "$@" | awk '
  /^[0-9a-f]+ <.*>:$/ { current = $0; sub(/^[0-9a-f]+ /, "", current); next }
  /\tf(ld|lds|ldl|ldt|st|stp|stps|stpl|stpt|sts|stl) / { printf "%s %s\n", current, $0; bad = 1 }
  /\tcall / { calls++ }
  END {
    if (calls == 0) { print "no code found"; exit 1 }
    if (bad) exit 1
    print "no x87 load or store"
  }'

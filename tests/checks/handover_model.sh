#!/bin/sh
# Checks the bridge's models with Spin, each as the code is and weakened:
#   - the hand-over (bridge/protocol/handover.pml): with the stores as
#     handover.h has them, read from its source, no wake-up may be lost and
#     every request and reply must arrive; with the number store of Publish
#     or the flag store (sleeps) of Await a plain release store, each must
#     lose a wake-up;
#   - the waiting for a slot (waiting.pml), with a thread that may stop for
#     good at any step: with ReleaseSlot as slots.h has it (its store's
#     order, and its second look at the waiters' number), no waiter may
#     sleep for ever; with the store a plain release store, or without the
#     second look, one must;
#   - the helper's Uninit against its access operations (closing.pml): with
#     the executing and closing stores as host.cpp's Serve has them, the
#     provider is never unloaded under a call; with either store plain, it is.
# So a weakened store or a dropped re-check in the code fails an as-the-code
# check, and a model that no longer sees the store buffer fails the others.
#   handover_model.sh <spin> <host cc> <handover.pml> <handover.h> <work folder>
#                     <slots.h> <host.cpp>
spin=$1 cc=$2 model=$3 header=$4 work=$5 slots=$6 host=$7
models=$(dirname "$model")
rounds=4

for tool in "$spin" "$cc"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "handover_model: $tool not found (scripts/setup.sh installs it)"
    exit 1
  fi
done

# The memory order of a store in one function of handover.h: seq_cst when
# none is given, nothing when the store is not there as the model expects.
#   store_order <function> <store>
store_order() {
  sed -n "/^\(inline \)\?[A-Za-z]* $1(/,/^}/p" "${3:-$header}" | awk -v store="$2" '
    index($0, store) {
      rest = substr($0, index($0, store) + length(store))
      if (rest ~ /^\)/) { print "seq_cst"; exit }
      if (match(rest, /^, std::memory_order_[a-z_]+\)/)) {
        print substr(rest, 21, RLENGTH - 21); exit
      }
    }'
}
publish_order=$(store_order Publish "number.store(value")
sleeps_order=$(store_order Await "sleeps.store(1")
if [ -z "$publish_order" ] || [ -z "$sleeps_order" ]; then
  echo "handover_model: $header no longer has the number store of Publish" \
       "(number.store(value, ...)) or the flag store of Await (sleeps.store(1, ...))" \
       "that the model stands for: bring the model and this check up to date"
  exit 1
fi
as_code=""
[ "$publish_order" = seq_cst ] || as_code="$as_code -DWEAK_PUBLISH"
[ "$sleeps_order" = seq_cst ] || as_code="$as_code -DWEAK_SLEEPS"

# ReleaseSlot's store of the idle state and its looks at the waiters' number.
release_order=$(store_order ReleaseSlot "entry.state.store(idle" "$slots")
release_looks=$(sed -n "/^inline void ReleaseSlot(/,/^}/p" "$slots" | grep -c 'g_waitGeneration.load(')
# Serve's stores of the executing flag and of the closing flag.
executing_order=$(store_order Serve "server.executing.store(1" "$host")
closing_order=$(store_order Serve "g_closing.store(true" "$host")
if [ -z "$release_order" ] || [ -z "$executing_order" ] || [ -z "$closing_order" ]; then
  echo "handover_model: $slots no longer has ReleaseSlot's store (entry.state.store(idle, ...))," \
       "or $host no longer has Serve's stores (server.executing.store(1, ...)," \
       "g_closing.store(true, ...)) that the models stand for: bring them and this check up to date"
  exit 1
fi
waiting_code=""
[ "$release_order" = seq_cst ] || waiting_code="$waiting_code -DWEAK_RELEASE"
[ "$release_looks" -ge 2 ] || waiting_code="$waiting_code -DNO_RECHECK"
closing_code=""
[ "$executing_order" = seq_cst ] || closing_code="$closing_code -DWEAK_EXECUTING"
[ "$closing_order" = seq_cst ] || closing_code="$closing_code -DWEAK_CLOSING"

now() { date +%s.%N; }
status=0

# Runs one check in a folder of its own (pan writes its files and any trail
# into the current folder).
#   check <model file> <name> <expect: pass|lose> <spin option>...
check() {
  file=$1 name=$2 expect=$3
  shift 3
  base=$(basename "$file")
  dir=$work/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$file" "$dir/$base"
  start=$(now)
  if ! (cd "$dir" && "$spin" "$@" -a "$base" >spin.out 2>&1 &&
        "$cc" -w -O2 -DSAFETY -o pan pan.c >cc.out 2>&1 &&
        ./pan -m1000000 >pan.out 2>&1); then
    # pan ends with a failure status on some errors: what it says decides.
    if [ ! -f "$dir/pan.out" ]; then
      echo "FAIL $name: spin or $cc failed"
      cat "$dir/spin.out" "$dir/cc.out" 2>/dev/null
      status=1
      return
    fi
  fi
  seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  out=$dir/pan.out
  states=$(awk '/states, stored/ { print $1; exit }' "$out")
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$out" | head -n 1)
  search=$(sed -n 's/^pan: elapsed time \([0-9.e+-]*\) seconds.*/\1/p' "$out" | head -n 1)
  [ "$search" = 0 ] && search="< 0.01"
  figures="$states states searched in ${search:-?} s; $seconds s with Spin and $cc"
  if grep -q 'max search depth too small' "$out" || [ -z "$errors" ]; then
    echo "FAIL $name: the search did not finish ($figures)"
    cat "$out"
    status=1
  elif [ "$expect" = pass ] && [ "$errors" -eq 0 ]; then
    echo "ok   $name: no error ($figures)"
  elif [ "$expect" = lose ] && grep -q -e '^pan:1: invalid end state' -e '^pan:1: assertion violated' "$out"; then
    echo "ok   $name: the fault is found: $(grep -m1 '^pan:1:' "$out" | sed 's/ (at depth.*//') ($figures)"
  else
    if [ "$expect" = pass ]; then
      echo "FAIL $name: Spin found an error ($figures); the threads'" \
           "last steps before it, and where each stands:"
      (cd "$dir" && "$spin" "$@" -t -p "$base" |
         grep -v -e '(Drain:' -e '(:init:' | tail -n 100)
    else
      echo "FAIL $name: Spin found no fault ($figures)"
    fi
    cat "$out"
    status=1
  fi
}

echo "handover.h: the number store of Publish is $publish_order," \
     "the flag store of Await is $sleeps_order; $rounds requests"
# shellcheck disable=SC2086 # the *_code are lists of options
check "$model" as-the-code-is pass -DROUNDS=$rounds $as_code
check "$model" release-publish lose -DROUNDS=$rounds -DWEAK_PUBLISH
check "$model" release-sleeps lose -DROUNDS=$rounds -DWEAK_SLEEPS
echo "slots.h: ReleaseSlot's store is $release_order, with $release_looks looks at the waiters' number"
check "$models/waiting.pml" waiting-as-the-code-is pass $waiting_code
check "$models/waiting.pml" waiting-release-store lose -DWEAK_RELEASE
check "$models/waiting.pml" waiting-without-re-check lose -DNO_RECHECK
echo "host.cpp: Serve's executing store is $executing_order, its closing store $closing_order"
check "$models/closing.pml" closing-as-the-code-is pass $closing_code
check "$models/closing.pml" closing-release-executing lose -DWEAK_EXECUTING
check "$models/closing.pml" closing-release-closing lose -DWEAK_CLOSING
exit $status

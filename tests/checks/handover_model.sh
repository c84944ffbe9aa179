#!/bin/sh
# Checks the model of the bridge's hand-over (bridge/protocol/handover.pml)
# with Spin, three times:
#   - with the stores as handover.h has them, read from its source: no
#     wake-up may be lost and every request and reply must arrive;
#   - with the number store of Publish a plain release store, and
#   - with the flag store (sleeps) of Await a plain release store:
#     each must lose a wake-up, which shows the model can find one.
# So a weakened store in handover.h fails the first check, and a model that
# no longer sees the store buffer fails the other two.
#   handover_model.sh <spin> <host cc> <handover.pml> <handover.h> <work folder>
spin=$1 cc=$2 model=$3 header=$4 work=$5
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
  sed -n "/^\(inline \)\?[A-Za-z]* $1(/,/^}/p" "$header" | awk -v store="$2" '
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

now() { date +%s.%N; }
status=0

# Runs one check in a folder of its own (pan writes its files and any trail
# into the current folder).
#   check <name> <expect: pass|lose> <spin option>...
check() {
  name=$1 expect=$2
  shift 2
  dir=$work/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$model" "$dir/handover.pml"
  start=$(now)
  if ! (cd "$dir" && "$spin" -DROUNDS=$rounds "$@" -a handover.pml >spin.out 2>&1 &&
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
    echo "ok   $name: no wake-up lost, every hand-over whole ($figures)"
  elif [ "$expect" = lose ] && grep -q '^pan:1: invalid end state' "$out"; then
    echo "ok   $name: the lost wake-up is found ($figures)"
  else
    if [ "$expect" = pass ]; then
      echo "FAIL $name: Spin found an error ($figures); the client's and the helper's" \
           "last steps before it, and where each stands:"
      (cd "$dir" && "$spin" -DROUNDS=$rounds "$@" -t -p handover.pml |
         grep -v -e '(Drain:' -e '(:init:' | tail -n 100)
    else
      echo "FAIL $name: Spin found no lost wake-up ($figures)"
    fi
    cat "$out"
    status=1
  fi
}

echo "handover.h: the number store of Publish is $publish_order," \
     "the flag store of Await is $sleeps_order; $rounds requests"
# shellcheck disable=SC2086 # as_code is a list of options
check as-the-code-is pass $as_code
check release-publish lose -DWEAK_PUBLISH
check release-sleeps lose -DWEAK_SLEEPS
exit $status

#!/bin/sh
# The test run's Wine scripts: starting the prefix succeeds when its server
# already runs (as after a start by hand, or an interrupted run), and a
# program run without the server fails at once instead of starting a server
# whose background programs hold the caller's output open.
#   wine_prefix.sh <build folder>
build=$1
status=0
fail() { echo "FAIL: $*"; status=1; }

# The fixture has started this build's server.
server=$("$build/wine-prefix.sh" running) || fail "the fixture's server is not seen as running"
"$build/wine-prefix.sh" start || fail "start with the server already running exits $?"
after=$("$build/wine-prefix.sh" running) || fail "the server is not running after a second start"
[ "$after" = "$server" ] || fail "a second start replaced the server ($server, now $after)"

# The same scripts for a prefix whose server never started.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-prefix.XXXXXX") || exit 1
# wineserver -k of a prefix without a server would make the prefix a
# server folder in /tmp: only a server that runs is stopped.
trap '"$scratch/wine-prefix.sh" running >/dev/null && "$scratch/wine-prefix.sh" stop; rm -rf "$scratch"' EXIT
mkdir "$scratch/prefix"
for script in wine-prefix.sh wine-run.sh; do
  sed "s|^WINEPREFIX=.*|WINEPREFIX='$scratch/prefix'|" "$build/$script" >"$scratch/$script"
  chmod +x "$scratch/$script"
done
"$scratch/wine-prefix.sh" running >/dev/null && fail "a prefix without a server is seen as running"
started=$(date +%s)
timeout 60 "$scratch/wine-run.sh" cmd /c exit 0 >"$scratch/out" 2>&1 </dev/null
code=$?
[ "$code" = 125 ] || fail "wine-run.sh without a server exits $code, not 125"
grep -q "is not running" "$scratch/out" || fail "wine-run.sh without a server says: $(cat "$scratch/out")"
[ $(($(date +%s) - started)) -le 5 ] || fail "wine-run.sh without a server took more than 5 s"
"$scratch/wine-prefix.sh" running >/dev/null && fail "wine-run.sh started a server"
[ "$status" = 0 ] && echo "the prefix scripts keep a running server and refuse to run without one"
exit $status

#!/usr/bin/env bash
# demo_check.sh story|interrupt SOURCE_DIR BUILD_DIR: runs scripts/demo --no-build and checks it.
set -uo pipefail
case=$1 src=$2 build=$3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() { echo "FAIL: $*"; echo "--- transcript:"; cat "$out"; exit 1; }

# Every process whose command line or environment names the demo's directory.
leftovers() {
  local dir=$1 p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' < "$p/cmdline"; tr '\0' '\n' < "$p/environ"; } 2>/dev/null | grep -F "$dir" > /dev/null &&
      echo "${p#/proc/}: $(tr '\0' ' ' < "$p/cmdline" 2>/dev/null)"
  done
  return 0
}
# The demo's directory, from the lines that name a machine's HOME.
demo_dir() { sed -n 's|.*HOME \(/[^ ]*\)/A/home.*|\1|p' "$out" | head -n1; }

unset DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS XDG_RUNTIME_DIR
case $case in
  story)
    BUILD_DIR=$build timeout 240 "$src/scripts/demo" --no-build > "$out" 2>&1
    status=$?
    [ "$status" = 0 ] || fail "scripts/demo exited with $status"
    for want in '^CONVERGED: machine B now has machine A' '^UNLOCKED: developer mode is on' \
      '^  \[B\] Last sync: +[0-9]{4}-' '^  \[A\] Developer mode: on' '^  \[B\] Signed in:      yes' \
      '^  \[A\] devapp download: back/notes.txt has the uploaded bytes' \
      '^  \[B\] devapp download: from-A/notes.txt has the bytes A uploaded' '^DONE: both machines signed out'; do
      grep -qE "$want" "$out" || fail "the transcript has no line matching: $want"
    done
    ;;
  interrupt)
    # The desktops up, then Ctrl-C: SIGINT to the script's whole process group, as a terminal sends
    # it; everything stops and the directory goes. (Job control: a process group of its own, and
    # SIGINT not ignored as it is for background commands without it.)
    set -m
    BUILD_DIR=$build "$src/scripts/demo" --no-build --env > "$out" 2>&1 &
    pid=$!
    set +m
    for _ in $(seq 600); do grep -q "Ctrl-C here stops" "$out" && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    grep -q "Ctrl-C here stops" "$out" || { kill "$pid" 2>/dev/null; fail "the desktops did not come up"; }
    kill -INT -- "-$pid"
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { kill -TERM "$pid"; fail "scripts/demo did not end on Ctrl-C"; }
    ;;
esac
dir=$(demo_dir)
[ -n "$dir" ] || fail "the transcript names no demo directory"
[ -e "$dir" ] && fail "the demo directory $dir was left behind"
left=$(leftovers "$dir")
[ -z "$left" ] || fail "processes left running: $left"
echo "ok: $case"

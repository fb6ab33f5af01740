#!/usr/bin/env bash
# The Login Items window is one window per host root: opening it again (a second start) hands over
# to the open one, which raises its window, and ends at once; another host root has a window of its
# own. Run under tests/webview/run-headless (an X server and a D-Bus session of its own).
#   login_items_test.sh KELVO-LOGIN-ITEMS
set -uo pipefail
program=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-login-items-XXXXXX")
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state"
export KELVO_HOST_ROOT="$work/root"
mkdir -p "$HOME" "$KELVO_HOST_ROOT"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# The windows open on the session bus under a name of their own.
windows() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o 'com\.kelvoaudio\.standin\.LoginItems\.[A-Za-z0-9]*' | sort -u
}
await_windows() {
  for _ in $(seq 300); do
    [ "$(windows | wc -l)" -eq "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

"$program" &
pids+=($!)
first=$!
await_windows 1 || fail "the first Login Items window did not open"

# Opened again: the second start hands over and ends at once; the first window stays.
timeout 20 "$program"
status=$?
[ "$status" -eq 0 ] || fail "opening Login Items again did not hand over (status $status)"
kill -0 "$first" 2>/dev/null || fail "the open Login Items window ended"
[ "$(windows | wc -l)" -eq 1 ] || fail "a second Login Items window is open"

# Another host root is another machine: a window of its own.
KELVO_HOST_ROOT="$work/other" "$program" &
pids+=($!)
await_windows 2 || fail "another host root's Login Items did not open its own window"
echo "ok"

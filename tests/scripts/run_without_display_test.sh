#!/usr/bin/env bash
# scripts/run without a display says so at once, with the way to run it, and builds nothing.
set -uo pipefail
repo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-run-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" KELVO_BUILD_DIR="$work/build" \
  timeout 120 "$repo/scripts/run" >"$work/out" 2>&1
status=$?
fail() {
  echo "FAIL: $*" >&2
  cat "$work/out" >&2
  exit 1
}
[ "$status" -ne 0 ] || fail "scripts/run succeeded without a display"
[ "$status" -ne 124 ] || fail "scripts/run did not stop at once"
grep -q "no display" "$work/out" || fail "no word of the missing display"
grep -q "xvfb-run" "$work/out" || fail "no way to run it named"
[ ! -e "$work/build" ] || fail "scripts/run configured or built before checking for a display"
echo "ok"

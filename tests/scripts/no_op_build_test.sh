#!/usr/bin/env bash
# A second build of a built tree runs nothing: no step may be out of date by construction (a custom
# command without outputs, or one that never updates them). CMake's own check of the source lists
# it globs is the one step every build runs, and it rebuilds nothing.
set -uo pipefail
build=$1
# A real build, not a dry run: a dry run cannot tell that the glob check changes nothing, so it
# would always plan to configure again. On a built tree this build does nothing.
out=$(ninja -C "$build" -d explain 2>&1)
status=$?
[ "$status" -eq 0 ] || { echo "FAIL: the build failed"; echo "$out"; exit 1; }
steps=$(printf '%s\n' "$out" | grep -E '^\[[0-9]+/[0-9]+\]' | grep -v 'Re-checking globbed directories')
if [ -n "$steps" ]; then
  echo "FAIL: a second build would run:"
  printf '%s\n' "$steps"
  printf '%s\n' "$out" | grep '^ninja explain' | grep -v 'VerifyGlobs\|verify_globs' | head -20
  exit 1
fi
echo "ok"

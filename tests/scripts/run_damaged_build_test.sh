#!/usr/bin/env bash
# scripts/run on a build folder of its own that loses a part between runs: its signing identities,
# the built bundle, its CMake cache (build.ninja left). Each time the run makes the folder whole
# again and starts the application, whose program and helper are signed by identities the sandbox
# trusts (or it ends with a clear message, never with an application the helper refuses).
# One build folder serves every case: the first run builds it, each case then damages it.
# It runs itself under tests/webview/run-headless.
#   run_damaged_build_test.sh REPO
set -uo pipefail
repo=$1
if [ -z "${KELVO_HEADLESS:-}" ]; then
  exec env KELVO_HEADLESS=1 "$repo/tests/webview/run-headless" "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-run-damaged-XXXXXX")
build="$work/build"
sandbox="$build/sandbox"
root="$sandbox/root"
. "$(dirname "$0")/lib.sh"
use_own_home
run_pid=""
app_pid() { sandbox_processes kelvo-tesk; }
# The application is up once its page has the catalogue (it caches the answer).
cache="$sandbox/home/Library/Application Support/Kelvo Audio/Tesk/catalog-cache.json"
up_or_ended() { test -s "$cache" || gone "$run_pid"; }

# One scripts/run: the application starts, and the sandbox's program and helper are signed with
# the identities the sandbox trusts; then the application is closed and the run ends.
run_once() {  # run_once CASE
  rm -f "$cache"
  KELVO_BUILD_DIR="$build" "$repo/scripts/run" > "$work/run.out" 2>&1 &
  run_pid=$!
  pids+=($run_pid)
  await 1200 up_or_ended
  local app
  app=$(app_pid)
  [ -n "$app" ] && test -s "$cache" || fail "$1: scripts/run ended without starting the application"
  local bundle="$root/Applications/Kelvo Tesk.app" program
  for program in "$bundle/Contents/MacOS/kelvo-tesk" "$bundle/Contents/Resources/KelvoTeskInstallerHelper"; do
    KELVO_HOST_ROOT="$root" "$build/src/host/codesign/kelvo-codesign" verify "$program" > "$work/verify.out" 2>&1 ||
      fail "$1: $(cat "$work/verify.out")"
    grep -qx "Anchored=yes" "$work/verify.out" || fail "$1: ${program##*/} is not signed by a trusted identity: $(cat "$work/verify.out")"
  done
  kill "$app"
  await 60 gone "$run_pid" || fail "$1: scripts/run did not end with its application"
  wait "$run_pid"
  local status=$?
  [ "$status" -eq 0 ] || fail "$1: scripts/run ended with status $status"
}

run_once "a new build folder"
# Each case: what is removed from the built folder.
cases=(
  "signing identities|$build/signing"
  "bundle|$build/Kelvo Tesk.app"
  "cache|$build/CMakeCache.txt"
)
for case in "${cases[@]}"; do
  name=${case%%|*}
  rm -rf "${case#*|}"
  run_once "without its $name"
done
echo "ok"

#!/usr/bin/env bash
# scripts/run as a newcomer meets it, on a built tree:
# - the development port is taken by a stranger (another checkout's service stand-in, another CA),
#   yet the application reaches its own stand-in: its catalogue answer is cached in the sandbox;
# - a second scripts/run while the application runs hands its link over and ends, starting and
#   stopping nothing: the first run's service and launchd stand-ins keep running and answering, and
#   the service log is the first run's;
# - closing the application ends the first scripts/run, which stops what it started.
# It runs itself under tests/webview/run-headless.
#   run_twice_test.sh REPO BUILD_DIR KELVO-SERVICE ROGUE-CERTIFICATE ROGUE-KEY DEV-CA PORT
# The port is taken only inside a network namespace of the test's own (when it can make one), so
# that no other test or demo meets it there.
set -uo pipefail
repo=$1 build=$2 service=$3 rogue_certificate=$4 rogue_key=$5 ca=$6 port=$7

if [ -z "${KELVO_PRIVATE_NETWORK:-}" ] && unshare -n true 2>/dev/null; then
  exec env KELVO_PRIVATE_NETWORK=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
# Its own X server and D-Bus session, inside that namespace.
if [ -z "${KELVO_HEADLESS:-}" ]; then
  exec env KELVO_HEADLESS=1 "$repo/tests/webview/run-headless" "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-run-twice-XXXXXX")
sandbox="$work/sandbox"
root="$sandbox/root"
. "$(dirname "$0")/lib.sh"

# A stranger holds the development port, as another checkout's stand-in would.
if [ -n "${KELVO_PRIVATE_NETWORK:-}" ]; then
  "$service" --port "$port" --certificate "$rogue_certificate" --key "$rogue_key" > "$work/stranger.out" 2>&1 &
  pids+=($!)
  await 30 grep -q "^listening on port $port\$" "$work/stranger.out" || fail "the stranger did not take the port"
else
  echo "no network namespace of its own: the development port is left alone"
fi

export KELVO_BUILD_DIR="$build" KELVO_SANDBOX="$sandbox"
"$repo/scripts/run" > "$work/first.out" 2>&1 &
first=$!
pids+=($first)
cache="$sandbox/home/Library/Application Support/Kelvo Audio/Tesk/catalog-cache.json"
answered_or_ended() { test -s "$cache" || gone "$first"; }
await 150 answered_or_ended
test -s "$cache" || fail "the application did not get the catalogue from its stand-in"
grep -q "listens at https://127.0.0.1:" "$work/first.out" || fail "scripts/run did not say where the stand-in listens"

service_pid=$(cat "$sandbox/service.pid")
service_port=$(cat "$sandbox/service.port")
launchd_pid=$(sandbox_processes kelvo-launchd)
app_pid=$(sandbox_processes kelvo-tesk)
pids+=($app_pid $launchd_pid $service_pid)
[ "$(echo "$launchd_pid" | wc -w)" -eq 1 ] || fail "not one launchd stand-in: $launchd_pid"
[ "$(echo "$app_pid" | wc -w)" -eq 1 ] || fail "not one application: $app_pid"
log_start=$(head -n 1 "$sandbox/service.log")

# The second run hands its link over and ends at once.
timeout 60 "$repo/scripts/run" "kelvotesk://second-run" > "$work/second.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the second scripts/run ended with status $status"
alive "$app_pid" || fail "the application ended"
alive "$service_pid" || fail "the second scripts/run stopped the service stand-in"
alive "$launchd_pid" || fail "the second scripts/run stopped the launchd stand-in"
[ "$(sandbox_processes kelvo-service)" = "$service_pid" ] || fail "the second scripts/run started a service stand-in"
[ "$(sandbox_processes kelvo-launchd)" = "$launchd_pid" ] || fail "the second scripts/run started a launchd stand-in"
[ "$(sandbox_processes kelvo-tesk)" = "$app_pid" ] || fail "the second scripts/run left an application running"
[ "$(head -n 1 "$sandbox/service.log")" = "$log_start" ] || fail "the second scripts/run rewrote the service log"
[ "$(grep -c '^ready$' "$root/private/var/log/kelvo-launchd.log")" -eq 1 ] || fail "launchd was started again"
curl -sf --cacert "$ca" "https://127.0.0.1:$service_port/v1/catalog" > /dev/null ||
  fail "the service stand-in no longer answers"

# Closing the application ends the first run, which stops its stand-ins.
kill "$app_pid"
await 60 gone "$first" || fail "scripts/run did not end with its application"
wait "$first"
status=$?
[ "$status" -eq 0 ] || fail "the first scripts/run ended with status $status"
await 30 gone "$service_pid" || fail "the service stand-in outlived scripts/run"
await 30 gone "$launchd_pid" || fail "the launchd stand-in outlived scripts/run"
echo "ok"

#!/usr/bin/env bash
# scripts/run reached from another display, on a built tree:
# - the first scripts/run starts without a session bus (as under a bare `xvfb-run -a`) and runs its
#   application in a bus of its own;
# - a second scripts/run from another X server and session bus hands its link to that application
#   and ends at once, starting nothing;
# - from where the first run's bus cannot be reached, a second scripts/run ends within seconds and
#   says so;
# - the first run stays, with its stand-ins, while any application of its sandbox runs (here a
#   second one started apart from it, as a self-update relaunches one), and then stops them; its
#   bus and whatever the application started on it end with it.
#   run_elsewhere_test.sh REPO BUILD_DIR DEV-CA
set -uo pipefail
repo=$1 build=$2 ca=$3

# The first run's own X server (the test's session bus is not handed to it).
if [ -z "${KELVO_HEADLESS:-}" ]; then
  exec env KELVO_HEADLESS=1 "$repo/tests/webview/run-headless" "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-run-elsewhere-XXXXXX")
sandbox="$work/sandbox"
root="$sandbox/root"
. "$(dirname "$0")/lib.sh"
use_own_home
apps() { sandbox_processes kelvo-tesk; }
recorded() { sed -n "s/^$1=//p" "$sandbox/session"; }

export KELVO_BUILD_DIR="$build" KELVO_SANDBOX="$sandbox"
env -u DBUS_SESSION_BUS_ADDRESS "$repo/scripts/run" > "$work/first.out" 2>&1 &
first=$!
pids+=($first)
one_app() { [ "$(apps | wc -w)" -eq 1 ] || gone "$first"; }
await 150 one_app
app_pid=$(apps)
[ -n "$app_pid" ] || fail "the first scripts/run did not start its application"
bus=$(recorded DBUS_SESSION_BUS_ADDRESS)
[ -n "$bus" ] || fail "the first scripts/run recorded no session bus"
[ "$(recorded DISPLAY)" = "$DISPLAY" ] || fail "the first scripts/run did not record its display"
[ "$bus" != "$DBUS_SESSION_BUS_ADDRESS" ] || fail "the first scripts/run did not run in a bus of its own"
owned() {
  DBUS_SESSION_BUS_ADDRESS=$bus gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner com.kelvoaudio.tesk 2>/dev/null | grep -q true
}
await 60 owned || fail "the application did not take its name on the recorded bus"
service_pid=$(cat "$sandbox/service.pid")

# From another X server and session bus: the link goes to the running application.
started=$SECONDS
timeout 60 "$repo/tests/webview/run-headless" "$repo/scripts/run" "kelvotesk://elsewhere" > "$work/second.out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the second scripts/run from another display ended with status $status"
[ $((SECONDS - started)) -le 20 ] || fail "the second scripts/run took $((SECONDS - started)) s"
[ "$(apps)" = "$app_pid" ] || fail "the second scripts/run left another application: $(apps)"
alive "$service_pid" || fail "the second scripts/run stopped the service stand-in"

# From where the recorded bus cannot be reached (a machine of its own: here a mount namespace whose
# bus socket is covered, or a network namespace for an abstract socket): a clear message within
# seconds, instead of a wait for an application it can never see.
socket=$(printf '%s\n' "$bus" | sed -n 's/^unix:path=\([^,]*\).*/\1/p')
if [ -n "$socket" ] && unshare -m true 2>/dev/null; then
  elsewhere=(unshare -m sh -c 'mount --bind /dev/null "$0" && exec "$@"' "$socket")
elif [[ "$bus" == *abstract=* ]] && unshare -n true 2>/dev/null; then
  elsewhere=(unshare -n)
else
  elsewhere=()
fi
if [ ${#elsewhere[@]} -gt 0 ]; then
  started=$SECONDS
  timeout 60 "${elsewhere[@]}" "$repo/tests/webview/run-headless" "$repo/scripts/run" "kelvotesk://unreachable" \
    > "$work/unreachable.out" 2>&1
  status=$?
  [ "$status" -ne 124 ] || fail "the unreachable second scripts/run waited"
  [ "$status" -ne 0 ] || fail "the unreachable second scripts/run claimed success"
  [ $((SECONDS - started)) -le 20 ] || fail "the unreachable second scripts/run took $((SECONDS - started)) s"
  grep -q "cannot be reached" "$work/unreachable.out" || fail "the unreachable second scripts/run did not say why"
  [ "$(apps)" = "$app_pid" ] || fail "the unreachable second scripts/run left another application: $(apps)"
else
  echo "no namespace of its own to hide the recorded bus in: the unreachable case is left out"
fi

# Another application of the sandbox, started apart from scripts/run as a relaunch is (its own
# instance: under --automation an application does not hand over). The first run stays for it.
(
  cd "$work" && export $(tr '\0' '\n' < "/proc/$app_pid/environ" | grep -E '^(KELVO_|HOME=|XDG_|DISPLAY=|XAUTHORITY=|DBUS_)' | tr '\n' ' ')
  exec setsid "$(readlink "/proc/$app_pid/exe")" --automation > "$work/relaunched.out" 2>&1
) &
relaunched=$!
pids+=($relaunched)
two_apps() { [ "$(apps | wc -w)" -eq 2 ]; }
await 60 two_apps || fail "the second application of the sandbox did not start"
kill "$app_pid"
await 60 grep -q "this run stays until it ends" "$work/first.out" ||
  fail "scripts/run did not stay for the other application of its sandbox"
alive "$first" || fail "scripts/run ended while an application of its sandbox runs"
alive "$service_pid" || fail "the service stand-in ended while an application of its sandbox runs"
curl -sf --cacert "$ca" "https://127.0.0.1:$(cat "$sandbox/service.port")/v1/catalog" > /dev/null ||
  fail "the service stand-in no longer answers"

kill "$relaunched"
await 60 gone "$first" || fail "scripts/run did not end with the last application of its sandbox"
wait "$first"
nothing_left() { [ -z "$(processes_with "KELVO_HOST_ROOT=$root")" ] && [ -z "$(processes_with "DBUS_SESSION_BUS_ADDRESS=$bus")" ]; }
await 30 nothing_left || fail "left running: $(processes_with "KELVO_HOST_ROOT=$root") $(processes_with "DBUS_SESSION_BUS_ADDRESS=$bus")"
[ ! -e "$sandbox/session" ] || fail "the session record outlived its run"
echo "ok"

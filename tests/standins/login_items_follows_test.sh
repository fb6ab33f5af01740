#!/usr/bin/env bash
# The open Login Items window follows the registry: an approval given from a terminal, a withdrawn
# one, and a daemon registered while the window is open show in it without reopening it. The window
# is read through the accessibility bus, as assistive technology reads it. Run under
# tests/webview/run-headless (an X server and a D-Bus session of its own).
#   login_items_follows_test.sh KELVO-LOGIN-ITEMS
set -uo pipefail
program=$1
probe="$(dirname "$0")/login_items_probe.py"
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-login-items-XXXXXX")
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state"
export KELVO_HOST_ROOT="$work/root"
unset NO_AT_BRIDGE  # the window is read through the accessibility bus
mkdir -p "$HOME" "$KELVO_HOST_ROOT"
window=""
launchd=""
cleanup() {
  [ -n "$window" ] && kill "$window" 2>/dev/null && wait "$window" 2>/dev/null
  [ -n "$launchd" ] && kill "$launchd" 2>/dev/null && wait "$launchd" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# A daemon's record as an application's registration leaves it (registered, not yet approved).
registry="$KELVO_HOST_ROOT/private/var/db/com.apple.backgroundtaskmanagement"
register() {
  mkdir -p "$registry"
  cat > "$registry/$1.new" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Bundle</key>
	<string>$KELVO_HOST_ROOT/Applications/$2.app</string>
	<key>Registered</key>
	<true/>
	<key>Approved</key>
	<false/>
</dict>
</plist>
PLIST
  mv "$registry/$1.new" "$registry/$1"
}
shows() { /usr/bin/python3 "$probe" "$@" || fail "the window does not show $1 $2"; }

# The launchd stand-in beside the window's program takes the approvals: the registry is its own.
"$(dirname "$program")/kelvo-launchd" &
launchd=$!
for _ in $(seq 300); do
  [ -S "$KELVO_HOST_ROOT/private/var/run/xpc/com.apple.backgroundtaskmanagement" ] && break
  sleep 0.1
done
[ -S "$KELVO_HOST_ROOT/private/var/run/xpc/com.apple.backgroundtaskmanagement" ] || fail "launchd did not start"

register com.kelvoaudio.first.plist First
"$program" &
window=$!
shows com.kelvoaudio.first.plist off 60

"$program" approve com.kelvoaudio.first.plist || fail "approving from the terminal failed"
shows com.kelvoaudio.first.plist on
register com.kelvoaudio.second.plist Second
shows com.kelvoaudio.second.plist off
shows com.kelvoaudio.first.plist on
"$program" disapprove com.kelvoaudio.first.plist || fail "withdrawing the approval failed"
shows com.kelvoaudio.first.plist off
kill -0 "$window" 2>/dev/null || fail "the window ended"
echo "ok"

#!/usr/bin/python3
"""Reads the Login Items window as a person's assistive technology does (AT-SPI), until its Allow
switch of a background item is in the state asked for, or the time is up.
  login_items_probe.py PLIST_NAME on|off [SECONDS]
Exit status 0 once the window shows it, 1 when it does not in time (what it shows is printed)."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def switches():
    """The Allow switches of every Login Items window: accessible name -> whether it is on."""
    found = {}
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        if application is None or application.get_name() != "kelvo-login-items":
            continue
        pending = [application]
        while pending:
            node = pending.pop()
            try:
                name = node.get_name() or ""
                if name.startswith("Allow ") and node.get_role() == Atspi.Role.TOGGLE_BUTTON:
                    found[name] = node.get_state_set().contains(Atspi.StateType.CHECKED)
                pending.extend(node.get_child_at_index(j) for j in range(node.get_child_count()))
            except gi.repository.GLib.Error:
                continue  # a row replaced while it was read
    return found


def main():
    name, wanted = "Allow " + sys.argv[1], sys.argv[2]
    deadline = time.monotonic() + (float(sys.argv[3]) if len(sys.argv) > 3 else 30)
    shown = {}
    while time.monotonic() < deadline:
        shown = switches()
        state = shown.get(name)
        if state is not None and state == (wanted == "on"):
            return 0
        time.sleep(0.1)
    print(f"the window shows {shown}, not {name} {wanted}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())

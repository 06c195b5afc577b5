#!/usr/bin/python3
"""A desktop notification service of the test's own on the session bus: it owns
org.freedesktop.Notifications, as a desktop's notification daemon does, and writes every
notification it is sent as one JSON line to LOG (summary, body, replaces_id, the id it answered,
the app name and icon, the actions, the hints that are strings or numbers, the expiry). Nothing is
shown, and a notification stays until it is closed. Once the name is owned it prints "ready" on
standard output. SIGTERM or SIGINT end it.

usage: fake_notifications.py LOG   (with Debian's /usr/bin/python3: it needs python3-gi)
"""

import json
import signal
import sys

from gi.repository import Gio, GLib

INTERFACE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>
"""
# NotificationClosed's reason for a notification closed by CloseNotification.
CLOSED_BY_CALL = 3


class Service:
    def __init__(self, log_path):
        self.log = open(log_path, "a", encoding="utf-8")
        self.last_id = 0
        self.shown = set()
        self.connection = None

    def record(self, entry):
        self.log.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self.log.flush()

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "Notify":
            app_name, replaces_id, app_icon, summary, body, actions, hints, expire = parameters.unpack()
            if replaces_id in self.shown:
                notification_id = replaces_id
            else:
                self.last_id += 1
                notification_id = self.last_id
            self.shown.add(notification_id)
            self.record({"summary": summary, "body": body, "replaces_id": replaces_id, "id": notification_id,
                         "app_name": app_name, "app_icon": app_icon, "actions": actions, "expire_timeout": expire,
                         "hints": {k: v for k, v in hints.items() if isinstance(v, (str, int))}})
            invocation.return_value(GLib.Variant("(u)", (notification_id,)))
        elif method == "CloseNotification":
            (notification_id,) = parameters.unpack()
            if notification_id in self.shown:
                self.shown.discard(notification_id)
                connection.emit_signal(None, PATH, INTERFACE, "NotificationClosed",
                                       GLib.Variant("(uu)", (notification_id, CLOSED_BY_CALL)))
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake-notifications", "ruvo tests", "1", "1.2")))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    service = Service(sys.argv[1])
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    outcome = {}

    def acquired_bus(connection, name):
        connection.register_object(PATH, node.interfaces[0], service.on_call, None, None)

    def acquired_name(connection, name):
        print("ready", flush=True)

    def lost_name(connection, name):
        # Another service owns the name, or there is no bus: the test cannot go on.
        outcome["lost"] = True
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, INTERFACE, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                     acquired_bus, acquired_name, lost_name)
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, loop.quit)
    loop.run()
    if outcome.get("lost"):
        print("fake_notifications: cannot own " + INTERFACE, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

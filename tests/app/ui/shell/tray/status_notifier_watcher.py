#!/usr/bin/env python3
"""A desktop's tray as far as a status item sees it, driving the item.

Owns org.kde.StatusNotifierWatcher on the session bus (answering
introspection and properties with a registered host), starts the probe given
as the first argument, and when the probe's item registers: reads its ToolTip
and IconPixmap, calls Activate twice (once the popover is shown, again once
it is closed) and ends. Writes one line per finding to the file named by the
second argument (standard output is shared with the services the bus
starts, whose lines would land inside the report's):
  registered SERVICE | tooltip TITLE | pixmap W H HEX | trace LINE | error TEXT | done
"""

import os
import subprocess
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
PROPERTIES = "org.freedesktop.DBus.Properties"
INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect"><arg type="s" direction="out"/></method>
 </interface>
</node>
"""


report = None


def say(*words):
    print(*words, file=report, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus, on_item):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.on_item = on_item

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # A bus name (the item at /StatusNotifierItem) or an object path of the sender.
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(name)
        self.StatusNotifierItemRegistered(name + path)
        GLib.idle_add(self.on_item, name, path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return INTROSPECTION


def main():
    global report
    probe_path = sys.argv[1]
    report = open(sys.argv[2], "w", encoding="utf-8")
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    state = {"step": "registering", "item": None}

    def finish(text=None):
        if text:
            say("error", text)
        else:
            say("done")
        loop.quit()
        return False

    def activate():
        state["item"].Activate(dbus.Int32(20), dbus.Int32(20), dbus_interface=ITEM,
                               reply_handler=lambda: None,
                               error_handler=lambda error: finish("Activate failed: %s" % error))

    def on_item(name, path):
        say("registered", name + path)
        item = bus.get_object(name, path)
        properties = dbus.Interface(item, PROPERTIES)
        tooltip = properties.Get(ITEM, "ToolTip")
        say("tooltip", str(tooltip[2]))
        for width, height, data in properties.Get(ITEM, "IconPixmap"):
            say("pixmap", int(width), int(height), bytes(bytearray(data)).hex())
        state["item"] = item
        state["step"] = "showing"
        activate()
        return False

    def on_output(source, condition):
        line = source.readline()
        if not line:
            return finish("the probe ended early")
        line = line.decode("utf-8", "replace").rstrip("\n")
        say(line)
        if state["step"] == "showing" and line.startswith("trace popover.show returned"):
            state["step"] = "closing"
            activate()
        elif state["step"] == "closing" and line.startswith("trace explicit close returned"):
            state["step"] = "closed"
            finish()
        return True

    # Both are released when they are collected: keep them for the whole run.
    name = dbus.service.BusName(WATCHER, bus)
    watcher = Watcher(bus, on_item)
    environment = dict(os.environ, QT_QPA_PLATFORM="xcb", ASAN_OPTIONS="detect_leaks=0")
    # Unbuffered: every line the watch is told of is read at once.
    probe = subprocess.Popen([probe_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment, bufsize=0)
    GLib.io_add_watch(probe.stdout, GLib.IO_IN | GLib.IO_HUP, on_output)
    GLib.timeout_add_seconds(60, lambda: finish("timed out in step " + state["step"]))
    loop.run()
    del watcher, name
    probe.stdin.close()
    try:
        probe.wait(timeout=20)
    except subprocess.TimeoutExpired:
        probe.kill()
        probe.wait()


if __name__ == "__main__":
    main()

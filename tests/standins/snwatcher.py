"""A stand-in tray host: owns org.kde.StatusNotifierWatcher on the session
bus given by DBUS_SESSION_BUS_ADDRESS, so tray items register with it, and
writes "item <service> <path>" to standard output for every item. "ready"
comes first, once the name is owned. As a tray host does, it reads an item's
tooltip again whenever the item announces a new one, and writes
"tooltip <service> <title>" with the tooltip's title.

With --no-host the watcher has no tray host registered (a watcher left behind
by a desktop without a panel that shows items); the line "host" on standard
input registers one, and "ready-host" is written once it is announced."""
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""
IFACE = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
items = []
host = {"registered": "--no-host" not in sys.argv[1:]}


def follow_tooltip(conn, service, obj):
    def on_reply(c, result):
        try:
            (tip,) = c.call_finish(result).unpack()
        except GLib.Error:
            return  # the item has gone
        print(f"tooltip {service} {tip[2]}", flush=True)

    def on_new(*_):
        conn.call(service, obj, "org.freedesktop.DBus.Properties", "Get",
                  GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "ToolTip")),
                  GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None, on_reply)
    conn.signal_subscribe(service, "org.kde.StatusNotifierItem", "NewToolTip", obj, None,
                          Gio.DBusSignalFlags.NONE, on_new)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (arg,) = params.unpack()
        service, obj = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        items.append(f"{service}{obj}")
        follow_tooltip(conn, service, obj)
        invocation.return_value(None)
        conn.emit_signal(None, PATH, IFACE, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (f"{service}{obj}",)))
        # Told once the answer is on its way: whoever reads the line next and
        # then asks the item finds it knowing it is registered.
        conn.flush_sync(None)
        print(f"item {service} {obj}", flush=True)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", host["registered"])
    return GLib.Variant("i", 0)


def register_host(conn):
    host["registered"] = True
    conn.emit_signal(None, PATH, IFACE, "StatusNotifierHostRegistered", None)
    changed = GLib.Variant("(sa{sv}as)", (IFACE, {"IsStatusNotifierHostRegistered":
                                                  GLib.Variant("b", True)}, []))
    conn.emit_signal(None, PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged", changed)
    conn.flush_sync(None)
    print("ready-host", flush=True)


def main():
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]

    def on_bus(conn, name):
        conn.register_object(PATH, info, on_call, on_get, None)

        def on_input(channel, cond):
            line = channel.readline()
            if not line:
                return GLib.SOURCE_REMOVE
            if line.strip() == "host":
                register_host(conn)
            return GLib.SOURCE_CONTINUE
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)

    Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda c, n: print("ready", flush=True),
                     lambda c, n: (print("lost", flush=True), loop.quit()))
    loop.run()


if __name__ == "__main__":
    sys.exit(main())

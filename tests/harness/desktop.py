"""A private desktop for the shell's window tests.

    with Desktop(home) as desk:          # a session bus, then Xvfb on a free display
        shell = desk.start_shell()       # the program beside a stand-in core
        shell.echo(lambda e: e["ev"] == "loaded")
        desk.tray().layout()             # the tray item through the stand-in host

The desktop runs in the calling thread's network namespace (the X server's
and the bus's sockets live there too). The shell binary is copied, never
linked, into a folder of the test beside the stand-in core, since it finds
the core beside its own resolved path.
"""
import json
import os
import shutil
import signal
import subprocess
import threading
import time

from . import paths
from .core import HANG, wait_until

REPO = paths.REPO
STUB = os.path.join(REPO, "tests", "standins", "stubcore")
STUB_PY = os.path.join(REPO, "tests", "standins", "stubcore.py")
WATCHER = os.path.join(REPO, "tests", "standins", "snwatcher.py")
PYTHON = "/usr/bin/python3"
TITLE = "Velquin Drasso"
APP_ID = "de.orlemar.velquindrasso"
APP_PATH = "/de/orlemar/velquindrasso"


# The app's page in its window at the default size (1240x800): how far down
# the navigation entry of each view (by its shortcut key) lies.
NAV_Y = {"1": 102, "2": 138, "3": 175}


def close_splash(x, w):
    """Takes the welcome splash away with a click; then the brand shows in the
    top left corner."""
    x.click(620, 400)
    wait_until(lambda: max(max(px) for px in x.picture(w, 14, 12, 80, 16).row(8)) > 230, HANG,
               "the page without its splash")


def show_view(x, w, key):
    """Ctrl+key selects a view: its entry in the navigation turns lilac."""
    wait_until(lambda: x.key("Control_L", key) or (lambda r, g, b: b > r + 4)(
        *x.picture(w, 150, NAV_Y[key], 1, 1).at(0, 0)), HANG, f"view {key}", step=1)


def web_processes(parent):
    """The web page processes (WebKitWebProcess) that are children of parent."""
    out = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:]
        if comm.startswith("WebKitWebProces") and int(rest.split()[1]) == parent:
            out.append(int(pid))
    return out


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of a process, all its threads, in seconds; 0 for
    one that is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / TICK


def reap(proc):
    """Waits for a killed process. A killed process always ends, but one with
    gigabytes to give back or a thread inside the kernel can take its time on
    a loaded machine: a wait past the bound says where it was."""
    try:
        proc.wait(HANG)
    except subprocess.TimeoutExpired:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                state = next((ln.strip() for ln in f if ln.startswith("State:")), "")
            with open(f"/proc/{proc.pid}/wchan") as f:
                state += " in " + f.read()
        except OSError:
            state = "gone meanwhile"
        raise AssertionError(f"process {proc.pid} ({proc.args}) still there {HANG:.0f} s "
                             f"after its kill: {state}")


def _kill_group(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    reap(proc)


class Desktop:
    """tray_host: True, a StatusNotifierWatcher with a host (a panel that
    shows tray items); "no-host", a watcher without one; False, no watcher.
    display: "x11", an X server (Xvfb) with no window manager; "wayland", a
    headless Wayland compositor (harness.wayland)."""

    def __init__(self, home, tray_host=True, display="x11"):
        self.home = home
        self.root = home.root
        self.kind = display
        self._procs = []
        self._shells = []
        self.sway = None
        info = os.path.join(self.root, "desktop-info")
        # A session bus, with Xvfb on a free display for X11; the inner
        # command tells where they are and waits to be killed with its group.
        inner = (f'printf "%s\\n%s\\n%s\\n" "$DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" "$XAUTHORITY" '
                 f'> {info}.tmp && mv {info}.tmp {info} && exec sleep 100000')
        x_server = ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24"] if display == "x11" else []
        try:
            if display == "wayland":
                from .wayland import Sway
                self.sway = Sway(self.root, home.env())
            self.session = subprocess.Popen(
                ["dbus-run-session", "--"] + x_server + ["sh", "-c", inner],
                env=home.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            wait_until(lambda: os.path.exists(info), HANG, "the display and the session bus")
            with open(info) as f:
                self.display, self.bus, self.xauthority = f.read().split("\n")[:3]
            self._install_browser()
            self.watcher = None
            self.items = []
            self.tooltips = []  # as the stand-in host read them on each announcement
            if tray_host:
                self.start_tray_host(host=tray_host is True)
        except BaseException:
            self.close()
            raise

    def env(self, **extra):
        """The home's environment on this desktop; extra goes over both (None
        removes a variable)."""
        env = self.home.env()
        env.update({"DBUS_SESSION_BUS_ADDRESS": self.bus, "NO_AT_BRIDGE": "1"})
        if self.sway:
            env.pop("DISPLAY", None)
            env.update(self.sway.env())
        else:
            env.update({"DISPLAY": self.display, "XAUTHORITY": self.xauthority})
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = str(v)
        return env

    # --- the stand-in browser ------------------------------------------------

    def _install_browser(self):
        """A default handler for http and https addresses that notes them."""
        self.browser_log = os.path.join(self.root, "browser.log")
        script = os.path.join(self.root, "stub-browser")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.browser_log}"\n')
        os.chmod(script, 0o755)
        apps = os.path.join(self.home.data, "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "vd-stub-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Stub Browser\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(self.home.config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    "x-scheme-handler/http=vd-stub-browser.desktop\n"
                    "x-scheme-handler/https=vd-stub-browser.desktop\n")

    def browsed(self):
        try:
            with open(self.browser_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # --- the stand-in tray host ----------------------------------------------

    def start_tray_host(self, host=True):
        """The stand-in StatusNotifierWatcher; with host False it has no tray
        host until register_host."""
        p = subprocess.Popen([PYTHON, WATCHER] + ([] if host else ["--no-host"]), env=self.env(),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
        self._procs.append(p)
        self.watcher = p
        ready = threading.Event()
        self._host_ready = threading.Event()

        def read():
            for line in p.stdout:
                line = line.rstrip("\n")
                if line == "ready":
                    ready.set()
                elif line == "ready-host":
                    self._host_ready.set()
                elif line.startswith("item "):
                    self.items.append(line.split()[1:])
                elif line.startswith("tooltip "):
                    self.tooltips.append(line.split(" ", 2)[2])
        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(HANG):
            raise AssertionError("the stand-in tray host did not start")
        return p

    def register_host(self):
        """A tray host appears at the running watcher."""
        self.watcher.stdin.write("host\n")
        self.watcher.stdin.flush()
        if not self._host_ready.wait(HANG):
            raise AssertionError("the stand-in watcher did not announce its host")

    def stop_tray_host(self):
        self.watcher.kill()
        self.watcher.wait(10)

    def app_action(self, name):
        """Activates an action of the running program, as a dock's or the
        overview's menu does."""
        from gi.repository import Gio, GLib
        conn = Gio.DBusConnection.new_for_address_sync(
            self.bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            conn.call_sync(APP_ID, APP_PATH, "org.gtk.Actions", "Activate",
                           GLib.Variant("(sava{sv})", (name, [], {})), None,
                           Gio.DBusCallFlags.NONE, 5000, None)
        finally:
            conn.close_sync(None)

    def tray(self, timeout=HANG):
        wait_until(lambda: self.items, timeout, "a tray item")
        service, path = self.items[-1]
        return TrayItem(self.bus, service, path)

    # --- the shell ------------------------------------------------------------

    def start_shell(self, binary="velquin-drasso-testpage", mode="", with_core=True, args=(),
                    core=STUB, nice=0, exe=None, **env):
        """core: the program put beside the shell as its core, the stand-in
        by default. exe: a shell program run where it is, with the core it
        finds there, instead of a copy of binary beside core. The shell ends
        with the desktop at the latest.
        nice: the shell's share of the processors against every other session
        of the machine, from -20 (most) to 19 (least): it runs in a session of
        its own with that priority (its page's processes too)."""
        s = Shell(self, binary, mode, with_core, args, env, core, nice, exe)
        self._shells.append(s)
        return s

    # --- the X server ---------------------------------------------------------

    def x(self):
        from .x11 import X
        return X(self.display, self.xauthority)

    def screen(self):
        """The windows as the display sees them, the same calls on both kinds:
        windows, window, mapped, size, min_size, close."""
        return self.sway if self.sway else self.x()

    def screenshot(self, name="shot.png"):
        path = os.path.join(self.root, name)
        if self.sway:
            return self.sway.screenshot(path)
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True,
                       timeout=30)
        return path

    def clipboard(self):
        if self.sway:
            # A program without a focused window reads no clipboard on Wayland;
            # wl-paste reads it as the desktop's clipboard managers do.
            return subprocess.run(["wl-paste", "-n"], env=self.env(), capture_output=True,
                                  text=True, timeout=20).stdout
        code = ("import gi; gi.require_version('Gtk', '3.0'); gi.require_version('Gdk', '3.0');"
                "from gi.repository import Gtk, Gdk;"
                "print(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '', end='')")
        return subprocess.run([PYTHON, "-c", code], env=self.env(), capture_output=True,
                              text=True, timeout=20).stdout

    def close(self):
        for s in self._shells:
            s.kill()
        for p in self._procs:
            if p.poll() is None:
                p.kill()
            reap(p)
        if getattr(self, "session", None):
            _kill_group(self.session)
        if self.sway:
            self.sway.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Shell:
    """One run of the shell, from a folder of its own, beside the stand-in core."""

    count = 0

    def __init__(self, desk, binary, mode, with_core, args, env, core=STUB, nice=0, exe=None):
        Shell.count += 1
        self.desk = desk
        if exe:
            self.exe = exe
        else:
            self.bin = os.path.join(desk.root, f"bin{Shell.count}")
            os.makedirs(self.bin, exist_ok=True)
            self.exe = os.path.join(self.bin, "velquin-drasso")
            shutil.copy2(paths.binary(binary), self.exe)
            if with_core:
                shutil.copy2(core, os.path.join(self.bin, "velquin-drasso-core"))
        self.log_path = os.path.join(desk.root, "stub.log")
        self.ctl = os.path.join(desk.root, "stub.ctl")
        if not os.path.exists(self.ctl):
            os.mkfifo(self.ctl)
        self.env = desk.env(STUB_LOG=self.log_path, STUB_PY=STUB_PY, STUB_CTL=self.ctl,
                            STUB_MODE=mode, **env)
        self.stderr_path = os.path.join(desk.root, f"shell-stderr-{Shell.count}.txt")
        self.args = list(args)
        self.nice = nice
        self.proc = self.launch()

    def launch(self, args=None, env=None):
        """Starts this shell binary (again: a later launch), in env when given."""
        err = open(self.stderr_path, "ab")
        p = subprocess.Popen([self.exe] + (self.args if args is None else list(args)),
                             env=self.env if env is None else env, stdout=subprocess.DEVNULL,
                             stderr=err,
                             start_new_session=bool(self.nice))
        if self.nice:
            # The scheduler shares the processors between sessions first.
            try:
                with open(f"/proc/{p.pid}/autogroup", "w") as f:
                    f.write(str(self.nice))
            except OSError:
                pass  # no session groups, or no right to raise a priority
        return p

    # --- the stand-in core's record ----------------------------------------

    def records(self):
        out = []
        try:
            with open(self.log_path) as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        except FileNotFoundError:
            pass
        return out

    def starts(self):
        return [r for r in self.records() if r.get("argv", [None])[0] == "--dir"]

    def restores(self):
        return [r for r in self.records() if r.get("argv", [None])[0] == "--restore"]

    def inputs(self):
        """Input lines of the cores, parsed."""
        return [json.loads(r["in"]) for r in self.records() if "in" in r]

    def commands(self):
        """Input lines that are not the page's echoes."""
        return [c for c in self.inputs() if c.get("cmd") != "echo"]

    def echoes(self):
        """What the test page reported receiving, in order."""
        return [c["e"] for c in self.inputs() if c.get("cmd") == "echo"]

    def echo(self, pred, timeout=HANG, what="an echo of the page"):
        return wait_until(lambda: next((e for e in self.echoes() if isinstance(e, dict) and pred(e)),
                                       None), timeout, what)

    def loaded(self, count=1, timeout=HANG):
        wait_until(lambda: len([e for e in self.echoes()
                                if isinstance(e, dict) and e.get("ev") == "loaded"]) >= count,
                   timeout, "the page to load")

    # --- driving the page through the core ---------------------------------

    def emit(self, *lines, timeout=HANG):
        """Lines the stand-in core writes to its output, as given."""
        data = b"".join((l if isinstance(l, bytes) else l.encode()) + b"\n" for l in lines)
        deadline = time.monotonic() + timeout
        while True:
            try:
                fd = os.open(self.ctl, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:  # no core reads it yet
                if time.monotonic() > deadline:
                    raise AssertionError("no stand-in core takes lines")
                time.sleep(0.05)
        try:
            os.set_blocking(fd, True)
            os.write(fd, data)
        finally:
            os.close(fd)

    _ids = 0

    def do(self, timeout=HANG, **action):
        """Makes the page act; for a post, returns the promise's outcome."""
        Shell._ids += 1
        action.update({"ev": "do", "id": Shell._ids})
        self.emit(json.dumps(action))
        if "post" in action:
            return self.echo(lambda e: e.get("ev") == "done" and e.get("id") == action["id"],
                             timeout, f"the outcome of {action}")
        return None

    # --- the process ----------------------------------------------------------

    def wait_exit(self, timeout=HANG):
        return self.proc.wait(timeout)

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        self.proc.send_signal(sig)

    def web_processes(self):
        """The page's processes, children of the shell."""
        return web_processes(self.proc.pid)

    def stderr_text(self):
        return paths.text_of(self.stderr_path)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            reap(self.proc)
        # Cores of the stand-in run in groups of their own.
        for r in self.starts():
            try:
                os.kill(r["pid"], signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


class TrayItem:
    """A tray item seen through the session bus, as a tray host sees it."""

    def __init__(self, bus, service, path):
        from gi.repository import Gio
        self.Gio = Gio
        self.conn = Gio.DBusConnection.new_for_address_sync(
            bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.service = service
        self.path = path

    def _call(self, path, iface, method, args, reply):
        from gi.repository import GLib
        v = self.conn.call_sync(self.service, path, iface, method, args,
                                GLib.VariantType(reply) if reply else None,
                                self.Gio.DBusCallFlags.NONE, 5000, None)
        return v.unpack() if v is not None else None

    def props(self):
        from gi.repository import GLib
        (d,) = self._call(self.path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
        return d

    def layout(self):
        """The menu entries: (id, label or "-" for a separator), in order."""
        from gi.repository import GLib
        menu = self.props()["Menu"]
        _, (_, _, children) = self._call(menu, "com.canonical.dbusmenu", "GetLayout",
                                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        out = []
        for child in children:
            cid, cprops, _ = child
            if cprops.get("visible", True) is False:
                continue
            if cprops.get("type") == "separator":
                out.append((cid, "-"))
            else:
                out.append((cid, cprops.get("label", "")))
        return out

    def labels(self):
        return [label for _, label in self.layout()]

    def click(self, label):
        from gi.repository import GLib
        menu = self.props()["Menu"]
        cid = next(i for i, l in self.layout() if l == label)
        self._call(menu, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("i", 0), 0)), None)

    def tooltip(self):
        """The tooltip's title, the text hosts show."""
        return self.props()["ToolTip"][2]

    def press(self, method, x=0, y=0):
        """A click on the icon at a point of the screen, as the host reports
        it: "Activate" (the left button), "SecondaryActivate" (the middle
        one), or "ContextMenu" (the right one, from a host that shows no menus
        of items)."""
        from gi.repository import GLib
        self._call(self.path, "org.kde.StatusNotifierItem", method,
                   GLib.Variant("(ii)", (x, y)), None)

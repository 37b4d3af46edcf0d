"""A headless Wayland compositor for the window tests, and the shell's window
as that compositor sees it.

The compositor is sway on wlroots' headless backend with the pixman
renderer: no GPU, no input device, no X server. Its IPC lets a test do what a
user does to a window (close it, focus another) and see what the desktop sees
(title, application id, size, focus); grim takes its screenshots. sway will
not run as root, so it runs as nobody, in a runtime folder of its own; the
programs under test reach its socket by its full path.
"""
import json
import os
import shutil
import subprocess
import tempfile

from .core import HANG, wait_until

NOBODY = 65534
CONFIG = """\
xwayland disable
output HEADLESS-1 resolution 1600x1000 position 0 0
default_border none
default_floating_border none
floating_minimum_size 1 x 1
# Windows keep the size they ask for, as on a desktop with a free layout.
for_window [app_id=".*"] floating enable
# A program that asks for its window to come to the front gets it.
focus_on_window_activation focus
"""


def available():
    return all(shutil.which(t) for t in ("sway", "swaymsg", "grim", "setpriv"))


class Sway:
    # The colour the compositor clears its output with: what a picture of a
    # window shows before the compositor has drawn the window's first buffer
    # (its tree names the window visible a moment before).
    NOTHING = (63, 63, 63)
    def __init__(self, root, env):
        # Outside the test's own folder, which nobody may not enter.
        self.dir = tempfile.mkdtemp(prefix="vd-wayland-")
        os.chown(self.dir, NOBODY, NOBODY)
        config = os.path.join(self.dir, "sway.config")
        with open(config, "w") as f:
            f.write(CONFIG)
        os.chmod(config, 0o644)
        self.log = os.path.join(root, "sway.log")
        run_env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "XDG_RUNTIME_DIR": self.dir,
                   "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
                   "WLR_RENDERER": "pixman", "LC_ALL": "C.UTF-8"}
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                 "sway", "-c", config], env=run_env, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        self.socket = os.path.join(self.dir, "wayland-1")

        def ipc():
            if self.proc.poll() is not None:
                raise AssertionError("sway ended: " + open(self.log, errors="replace").read())
            socks = [n for n in os.listdir(self.dir) if n.startswith("sway-ipc.")]
            return os.path.join(self.dir, socks[0]) if socks and os.path.exists(self.socket) \
                else None
        self.ipc = wait_until(ipc, HANG, "the Wayland compositor")
        self._env = dict(env)

    def env(self):
        """What a program needs to show its windows here."""
        return {"WAYLAND_DISPLAY": self.socket, "GDK_BACKEND": "wayland"}

    def msg(self, *args):
        out = subprocess.run(["swaymsg", "-s", self.ipc, "-r", *args], capture_output=True,
                             text=True, timeout=30)
        if out.returncode != 0:
            raise AssertionError(f"swaymsg {args}: {out.stdout} {out.stderr}")
        return json.loads(out.stdout) if out.stdout.strip() else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- the windows ------------------------------------------------------

    def _views(self):
        out = []

        def walk(n):
            if n.get("type") in ("con", "floating_con") and n.get("pid"):
                out.append(n)
            for c in n.get("nodes", []) + n.get("floating_nodes", []):
                walk(c)
        walk(self.msg("-t", "get_tree"))
        return out

    def windows(self, title):
        return [v for v in self._views() if v.get("name") == title]

    def window(self, title):
        """A handle of the one window with that title, or None. A hidden GTK
        window is a new surface when it shows again, so the handle finds the
        window by its title each time."""
        return Window(self, title) if len(self.windows(title)) == 1 else None

    def mapped(self, w):
        v = w.view()
        return bool(v and v.get("visible"))

    def size(self, w):
        r = w.view()["rect"]
        return r["width"], r["height"]

    def min_size(self, w):
        """What the window allows at least: the size it keeps when asked to
        shrink to nothing (the compositor holds a floating window to its
        minimum, and the program draws it no smaller). Puts the size back
        afterwards."""
        before = self.size(w)
        self.msg(f"[con_id={w.id()}]", "resize", "set", "1", "1")
        # The compositor takes the asked size at once; the program's answer
        # follows.
        got = wait_until(lambda: (lambda s: s not in (before, (1, 1)) and s)(self.size(w)),
                         HANG, "the window's answer to shrinking")
        self.msg(f"[con_id={w.id()}]", "resize", "set", str(before[0]), str(before[1]))
        self.msg(f"[con_id={w.id()}]", "move", "position", "center")
        wait_until(lambda: self.size(w) == before, HANG, "the window's size back")
        return got

    def close(self, w):
        """What the close button does: the compositor asks the window to close."""
        self.msg(f"[con_id={w.id()}]", "kill")

    def app_id(self, w):
        return w.view().get("app_id")

    def focused(self, w):
        v = w.view()
        return bool(v and v.get("focused"))

    def picture(self, w, x=0, y=0, width=None, height=None):
        """A rectangle of the window as the compositor shows it."""
        from .x11 import Picture
        # The rectangle read, the picture taken and the rectangle read again:
        # a window that the compositor moved or resized in between would give
        # a picture of where it was, so that one is taken again.
        while True:
            r = w.view()["rect"]
            ppm = self._grab(r, x, y, width, height)
            if w.view()["rect"] == r:
                break
        # P6, width, height, depth, then RGB triples
        fields, at = [], 0
        while len(fields) < 4:
            while ppm[at:at + 1].isspace():
                at += 1
            end = at
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[at:end])
            at = end
        rgb = ppm[at + 1:]
        pw, ph = int(fields[1]), int(fields[2])
        bgrx = bytearray(pw * ph * 4)
        bgrx[0::4], bgrx[1::4], bgrx[2::4] = rgb[2::3], rgb[1::3], rgb[0::3]
        return Picture(bytes(bgrx), pw, ph)

    def _grab(self, r, x, y, width, height):
        width = r["width"] - x if width is None else width
        height = r["height"] - y if height is None else height
        return subprocess.run(["grim", "-t", "ppm", "-g",
                               f"{r['x'] + x},{r['y'] + y} {width}x{height}", "-"],
                              env=self._grim_env(), capture_output=True, check=True,
                              timeout=30).stdout

    def _grim_env(self):
        return {**self._env, "WAYLAND_DISPLAY": self.socket}

    def screenshot(self, path):
        subprocess.run(["grim", path], env=self._grim_env(), check=True, timeout=30)
        return path


class Window:
    def __init__(self, sway, title):
        self.sway = sway
        self.title = title

    def view(self):
        ws = self.sway.windows(self.title)
        return ws[0] if len(ws) == 1 else None

    def id(self):
        return self.view()["id"]

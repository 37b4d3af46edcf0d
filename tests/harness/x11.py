"""The shell's window as the X server sees it (no window manager runs)."""
import os

from Xlib import X as XC, Xatom, display, protocol
from Xlib.ext import xtest


class X:
    def __init__(self, disp, xauthority):
        os.environ["XAUTHORITY"] = xauthority
        self.d = display.Display(disp)
        self.root = self.d.screen().root

    def windows(self, title):
        """Top-level windows whose name is title."""
        net_name = self.d.intern_atom("_NET_WM_NAME")
        utf8 = self.d.intern_atom("UTF8_STRING")
        out = []
        for w in self.root.query_tree().children:
            try:
                p = w.get_full_property(net_name, utf8)
                name = p.value.decode() if p else w.get_wm_name()
            except Exception:
                continue
            if name == title:
                out.append(w)
        return out

    def window(self, title):
        ws = self.windows(title)
        return ws[0] if len(ws) == 1 else None

    def mapped(self, w):
        return w.get_attributes().map_state == XC.IsViewable

    def size(self, w):
        g = w.get_geometry()
        return g.width, g.height

    def min_size(self, w):
        h = w.get_wm_normal_hints()
        return h.min_width, h.min_height

    def close(self, w):
        """What a window manager does for the close button: WM_DELETE_WINDOW."""
        protocols = self.d.intern_atom("WM_PROTOCOLS")
        delete = self.d.intern_atom("WM_DELETE_WINDOW")
        ev = protocol.event.ClientMessage(window=w, client_type=protocols,
                                          data=(32, [delete, XC.CurrentTime, 0, 0, 0]))
        w.send_event(ev)
        self.d.flush()

    def icon_sizes(self, w):
        """The sizes in the window's _NET_WM_ICON."""
        p = w.get_full_property(self.d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
        sizes, v, i = [], list(p.value) if p else [], 0
        while i + 1 < len(v):
            sizes.append((v[i], v[i + 1]))
            i += 2 + v[i] * v[i + 1]
        return sizes

    def click(self, x, y):
        """A left click at a point of the screen, as the mouse would make it."""
        xtest.fake_input(self.d, XC.MotionNotify, x=x, y=y)
        self.d.sync()
        xtest.fake_input(self.d, XC.ButtonPress, 1)
        xtest.fake_input(self.d, XC.ButtonRelease, 1)
        self.d.sync()

    def sync(self):
        self.d.sync()

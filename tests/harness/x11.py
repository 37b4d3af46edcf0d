"""The shell's window as the X server sees it (no window manager runs)."""
import os

from Xlib import X as XC, Xatom, display, protocol
from Xlib.ext import xtest


class X:
    # What the server shows of a window that nothing has been drawn into yet.
    NOTHING = (0, 0, 0)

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

    def wm_class(self, w):
        """The window's WM_CLASS: (instance, class)."""
        return w.get_wm_class()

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

    def popups_at(self, x, y):
        """Mapped windows that bypass the window manager, as menus do, whose
        top left corner is at a point of the screen."""
        out = []
        for w in self.root.query_tree().children:
            try:
                g = w.get_geometry()
                if (g.x, g.y) == (x, y) and w.get_attributes().override_redirect and self.mapped(w):
                    out.append(w)
            except Exception:
                continue  # gone meanwhile
        return out

    def icons(self, w):
        """The window's _NET_WM_ICON images by size, each as 32-bit ARGB values
        in network byte order."""
        p = w.get_full_property(self.d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
        out, v, i = {}, list(p.value) if p else [], 0
        while i + 1 < len(v):
            n = v[i] * v[i + 1]
            out[(v[i], v[i + 1])] = b"".join(c.to_bytes(4, "big") for c in v[i + 2:i + 2 + n])
            i += 2 + n
        return out

    def icon_sizes(self, w):
        """The sizes in the window's _NET_WM_ICON."""
        p = w.get_full_property(self.d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
        sizes, v, i = [], list(p.value) if p else [], 0
        while i + 1 < len(v):
            sizes.append((v[i], v[i + 1]))
            i += 2 + v[i] * v[i + 1]
        return sizes

    def move(self, x, y):
        """The mouse pointer to a point of the screen."""
        xtest.fake_input(self.d, XC.MotionNotify, x=x, y=y)
        self.d.sync()

    def click(self, x, y):
        """A left click at a point of the screen, as the mouse would make it."""
        self.move(x, y)
        xtest.fake_input(self.d, XC.ButtonPress, 1)
        xtest.fake_input(self.d, XC.ButtonRelease, 1)
        self.d.sync()

    def sync(self):
        self.d.sync()

    def take_focus(self, x, y, width, height):
        """Another program's window at that place of the screen, holding the
        keyboard focus, as when the user works there; close() of what it
        returns gives the focus back to the window under the pointer."""
        w = self.root.create_window(x, y, width, height, 0, self.d.screen().root_depth,
                                    override_redirect=True,
                                    background_pixel=self.d.screen().black_pixel)
        w.map()
        self.d.sync()
        w.set_input_focus(XC.RevertToPointerRoot, XC.CurrentTime)
        self.d.sync()
        d = self.d

        class Other:
            def close(self):
                w.destroy()
                d.set_input_focus(XC.PointerRoot, XC.RevertToPointerRoot, XC.CurrentTime)
                d.sync()
        return Other()

    def picture(self, w, x=0, y=0, width=None, height=None):
        """A rectangle of the window as the X server shows it."""
        g = w.get_geometry()
        width = g.width - x if width is None else width
        height = g.height - y if height is None else height
        img = w.get_image(x, y, width, height, XC.ZPixmap, 0xffffffff)
        return Picture(img.data, width, height)

    def key(self, *names):
        """Presses the keys in order and lets them go in reverse, as a chord."""
        from Xlib import XK
        codes = [self.d.keysym_to_keycode(XK.string_to_keysym(n)) for n in names]
        for c in codes:
            xtest.fake_input(self.d, XC.KeyPress, c)
        for c in reversed(codes):
            xtest.fake_input(self.d, XC.KeyRelease, c)
        self.d.sync()


class Picture:
    """Pixels of a window (32 bits each, blue, green, red, unused)."""

    def __init__(self, data, width, height):
        self.data = bytes(data)
        self.width = width
        self.height = height

    def at(self, x, y):
        i = (y * self.width + x) * 4
        b, g, r = self.data[i:i + 3]
        return r, g, b

    def row(self, y, x0=0, x1=None):
        return [self.at(x, y) for x in range(x0, self.width if x1 is None else x1)]

    def rows_unlike(self, other, x0=0, x1=None):
        """The rows in which the two pictures differ between columns x0 and x1."""
        x1 = self.width if x1 is None else x1
        return [y for y in range(self.height)
                if self.data[(y * self.width + x0) * 4:(y * self.width + x1) * 4] !=
                other.data[(y * self.width + x0) * 4:(y * self.width + x1) * 4]]

    def box(self, pred, step=1):
        """The smallest (left, top, right, bottom) around the pixels for which
        pred(r, g, b) holds, looking at every step-th one; or None."""
        xs, ys = [], []
        for y in range(0, self.height, step):
            for x in range(0, self.width, step):
                if pred(*self.at(x, y)):
                    xs.append(x)
                    ys.append(y)
        return (min(xs), min(ys), max(xs), max(ys)) if xs else None

    def blank(self, colour):
        """True when every pixel has the colour (r, g, b)."""
        r, g, b = colour
        n = self.width * self.height
        return (self.data[0::4] == bytes([b]) * n and self.data[1::4] == bytes([g]) * n and
                self.data[2::4] == bytes([r]) * n)

    def save(self, path):
        import subprocess
        subprocess.run(["convert", "-size", f"{self.width}x{self.height}", "-depth", "8",
                        "bgra:-", "-alpha", "off", path], input=self.data, check=True, timeout=30)

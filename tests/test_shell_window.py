"""The desktop program black-box: its window, tray item, page bridge and core
supervision, on a private X server and session bus, with a stand-in core,
tray host and browser. The cases marked any_display run on a headless Wayland
compositor as well; the others show nothing that differs between displays, or
need what only the X server gives a test (a pointer and keys to press)."""
import json
import os
import signal
import subprocess
import time
import urllib.parse

import pytest

from harness import paths
from harness.core import HANG
from harness.desktop import APP_ID, TITLE, Desktop, close_splash, show_view, wait_until

MENU = ["Velquin Drasso öffnen", "Drasso einschalten", "Tempo-Test", "-", "orlemar.de",
        "Velquin Drasso beenden"]
START_TITLE = "Velquin Drasso · ein Programm von ORLEMAR"


any_display = pytest.mark.any_display


def pytest_generate_tests(metafunc):
    if "display" in metafunc.fixturenames:
        both = metafunc.definition.get_closest_marker("any_display")
        metafunc.parametrize("display", ["x11", "wayland"] if both else ["x11"])


@pytest.fixture
def desk(netns, home, display):
    d = Desktop(home, display=display)
    shells = []
    real_start = d.start_shell

    def start_shell(*a, **kw):
        s = real_start(*a, **kw)
        shells.append(s)
        return s

    d.start_shell = start_shell
    try:
        yield d
    finally:
        for s in shells:
            s.kill()
        d.close()


@pytest.fixture
def shell(desk):
    s = desk.start_shell()
    s.loaded()
    return s


def main_window(desk):
    x = desk.screen()
    return x, wait_until(lambda: x.window(TITLE), HANG, "the main window")


@any_display
def test_start_up_window_page_and_tray(desk, shell):
    # The restore run comes before the core, which the page starts.
    recs = shell.records()
    kinds = [r["argv"][0] for r in recs if "argv" in r]
    assert kinds == ["--restore", "--dir"]
    dirs = {r["argv"][-1] for r in recs if "argv" in r}
    assert dirs == {desk.home.data_dir}
    assert oct(os.stat(desk.home.data_dir).st_mode & 0o777) == "0o700"

    loaded = shell.echo(lambda e: e.get("ev") == "loaded")
    assert loaded == {"ev": "loaded", "href": "vdapp://localhost/index.html", "native": True,
                      "eval": False, "start": True}
    # The core's first line reached the page, as data, under a policy without eval.
    state = shell.echo(lambda e: e.get("ev") == "state")
    assert state["drasso"] is False and state["version"] == "1.0.0"

    x, w = main_window(desk)
    assert x.mapped(w)
    assert x.size(w) == (1240, 800)
    assert x.min_size(w) == (900, 620)
    if desk.kind == "x11":
        assert {(16, 16), (32, 32), (48, 48), (256, 256)} <= set(x.icon_sizes(w))
        # Docks find the desktop entry de.orlemar.velquindrasso.desktop by it.
        assert x.wm_class(w) == (APP_ID, APP_ID)
    else:
        # A Wayland window has no icon of its own: the desktop finds the icon,
        # and groups the window, by its application id, the desktop entry's name.
        assert x.app_id(w) == APP_ID

    tray = desk.tray()
    props = tray.props()
    assert props["Id"] == "velquin-drasso"
    assert props["Category"] == "ApplicationStatus"
    assert props["Status"] == "Active"
    assert props["Title"] == "Velquin Drasso"
    assert props["ToolTip"][0] == props["IconName"]
    assert props["ToolTip"][2:] == (START_TITLE, "")
    # A click opens no menu: the host shows the menu on the right button.
    assert props["ItemIsMenu"] is False
    icon = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
    with open(icon, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert_pixmaps_are_the_icon(props["IconPixmap"],
                                x.icons(w) if desk.kind == "x11" else None)
    assert tray.labels() == MENU

    shot = desk.screenshot()
    out = subprocess.run(["convert", shot, "-crop", "1x1+600+400", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    assert "#181818" in out, out


def test_core_lines_reach_the_page_in_order_as_data(shell):
    lines = [b'  {"ev":"x","i":1}\r',
             b'x{"ev":"x","i":2}',
             b'{"ev":"x","i":3};window.VD_ev({"ev":"x","i":"injected"})',
             b'{"ev":"x","i":4,"s":"</script>\xe2\x80\xa8\\u2029\'\\"`"}',
             b'',
             b'{"ev":"x","i":5,"s":"a\xffb"}']
    lines += [b'{"ev":"x","i":%d}' % i for i in range(6, 106)]
    shell.emit(*lines)
    shell.echo(lambda e: e.get("i") == 105)
    got = [e for e in shell.echoes() if e.get("ev") == "x"]
    assert [e["i"] for e in got] == [1, 4, 5] + list(range(6, 106))
    assert got[1]["s"] == "</script>\u2028\u2029'\"`"
    assert got[2]["s"] == "a\ufffdb"


@any_display
def test_second_launch_shows_the_window_and_ends(desk, shell):
    x, w = main_window(desk)
    x.close(w)
    wait_until(lambda: not x.mapped(w), HANG, "the window to hide")
    assert shell.alive()
    before = len(shell.records())
    for args in ([], ["--x"], ["https://example.org/"]):
        p = shell.launch(args)
        assert p.wait(HANG) == 0, args
    wait_until(lambda: x.mapped(w), HANG, "the window to come back")
    time.sleep(0.5)
    # A later launch runs no restore run and starts no core.
    assert [r for r in shell.records()[before:] if "argv" in r] == []
    assert len(x.windows(TITLE)) == 1
    assert len(shell.starts()) == 1


@any_display
def test_second_launch_brings_a_covered_window_to_the_front(desk, shell):
    if desk.kind == "x11":
        pytest.skip("no window manager runs on the X server: no window is in front of another")
    x, w = main_window(desk)
    other = subprocess.Popen(
        ["/usr/bin/python3", "-c",
         "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk;"
         "w = Gtk.Window(title='Andere'); w.show_all(); Gtk.main()"],
        env=desk.env(), stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: (lambda o: o and x.focused(o))(x.window("Andere")), HANG,
                   "the other program's window in front")
        assert not x.focused(w)
        # Started from the desktop's launcher: it hands the new process a token
        # of the compositor's, which the running program must present its
        # window with, since a compositor brings no window to the front
        # without one.
        token = subprocess.run([paths.binary("vd-activation-token")], env=desk.env(),
                               capture_output=True, text=True, check=True, timeout=HANG).stdout
        launcher = {**shell.env, "DESKTOP_STARTUP_ID": token.strip(),
                    "XDG_ACTIVATION_TOKEN": token.strip()}
        assert shell.launch([], env=launcher).wait(HANG) == 0
        wait_until(lambda: x.focused(w), HANG, "the window in front again")
    finally:
        other.kill()
        other.wait(10)


def assert_pixmaps_are_the_icon(pixmaps, window_icons):
    """The item's pixmaps: the program's icon in its sizes, as the window has
    it too, in 32-bit ARGB in network byte order."""
    assert {(16, 16), (32, 32), (48, 48)} <= {(w, h) for w, h, _ in pixmaps}
    for w, h, data in pixmaps if window_icons else ():
        assert bytes(data) == window_icons[(w, h)], (w, h)


def from_the_items_own_menu(tray, x):
    """Right click at a host that shows no menus: the item shows its own menu
    where the host says, and the first entry is chosen in it."""
    tray.press("ContextMenu", 300, 200)
    wait_until(lambda: x.popups_at(300, 200), HANG, "the item's menu")
    x.click(340, 212)
    wait_until(lambda: not x.popups_at(300, 200), HANG, "the menu to close")


# What brings the hidden window back: a left click on the icon, a middle
# click, the menu's first entry in the host's menu or in the item's own.
BRING_BACK = {
    "left click": lambda tray, x: tray.press("Activate"),
    "middle click": lambda tray, x: tray.press("SecondaryActivate"),
    "host's menu": lambda tray, x: tray.click("Velquin Drasso öffnen"),
    "item's own menu": from_the_items_own_menu,
}


@any_display
def test_close_hides_the_window_and_the_tray_brings_it_back(desk, shell):
    x, w = main_window(desk)
    tray = desk.tray()
    for how, bring_back in BRING_BACK.items():
        if how == "item's own menu" and desk.kind == "wayland":
            continue  # a click into the menu wants a pointer, which the compositor has not
        x.close(w)
        wait_until(lambda: not x.mapped(w), HANG, "the window to hide")
        assert shell.alive()
        bring_back(tray, x)
        wait_until(lambda: x.mapped(w), HANG, f"the window to come back through the {how}")
    assert shell.commands() == []  # the core kept running


@any_display
def test_tray_toggle_follows_the_core(desk, shell):
    tray = desk.tray()
    tray.click("Drasso einschalten")
    wait_until(lambda: {"cmd": "drasso", "on": True} in shell.commands(), HANG, "the command")
    wait_until(lambda: tray.labels()[1] == "Drasso ausschalten", HANG, "the new text")
    tray.click("Drasso ausschalten")
    wait_until(lambda: {"cmd": "drasso", "on": False} in shell.commands(), HANG, "the command")
    wait_until(lambda: tray.labels()[1] == "Drasso einschalten", HANG, "the new text")
    # A state line alone sets it too, and the page still gets the line.
    shell.emit('{"drasso":true,"ev":"state","pmode":"bond"}')
    wait_until(lambda: tray.labels()[1] == "Drasso ausschalten", HANG, "the new text")
    shell.echo(lambda e: e.get("pmode") == "bond")


@any_display
def test_tray_test_web_and_menubar(desk, shell):
    x, w = main_window(desk)
    x.close(w)
    wait_until(lambda: not x.mapped(w), HANG, "the window to hide")
    tray = desk.tray()
    tray.click("Tempo-Test")
    wait_until(lambda: x.mapped(w), HANG, "the window to come back")
    shell.echo(lambda e: e == {"ev": "go", "p": "test"})

    tray.click("orlemar.de")
    wait_until(lambda: desk.browsed() == ["https://orlemar.de/"], HANG, "the browser")

    assert tray.tooltip() == START_TITLE
    done = shell.do(post={"type": "menubar", "data": {"down": 87.46, "bonded": True, "on": True}})
    assert done["ok"] is True and done["value"] is True
    # The item announces each new tooltip; the host reads it then.
    wait_until(lambda: desk.tooltips == ["Velquin Drasso · ⚡ 87,5 Mbit/s · Drasso an"], HANG,
               "the tooltip")
    assert tray.tooltip() == desk.tooltips[-1]
    assert tray.labels()[1] == "Drasso ausschalten"
    for _ in range(2):
        shell.do(post={"type": "menubar", "data": {"down": 250.4, "bonded": False, "on": False}})
    wait_until(lambda: desk.tooltips[1:] == ["Velquin Drasso · ↓ 250 Mbit/s"], HANG, "the tooltip")
    assert tray.labels()[1] == "Drasso einschalten"
    # An unchanged tooltip is not announced again.
    shell.do(post={"type": "menubar", "data": {"down": 1, "bonded": False, "on": False}})
    wait_until(lambda: len(desk.tooltips) == 3, HANG, "the tooltip")
    assert desk.tooltips[2] == "Velquin Drasso · ↓ 1,0 Mbit/s"


@any_display
def test_page_messages(desk, shell):
    outcomes = [
        ({"type": "Start"}, False),
        ({"type": ""}, False),
        (None, False),
        ({"type": "cmd", "data": {"on": True, "cmd": "drasso"}}, True),
        ({"type": "open", "data": {"url": "ftp://example.org/"}}, True),
        ({"type": "open", "data": {"url": "HTTP://example.org/"}}, True),
        ({"type": "open", "data": {"url": "https://example.org/a?b=1"}}, True),
        ({"type": "copy", "data": {"text": "abc ä"}}, True),
    ]
    for post, ok in outcomes:
        done = shell.do(post=post)
        assert done["ok"] is ok, (post, done)
        if not ok:
            assert done["error"] == "unknown"
    # Sent on as one compact line with sorted keys.
    wait_until(lambda: [l for l in shell.inputs() if l.get("cmd") == "drasso"], HANG, "the command")
    raw = [r["in"] for r in shell.records() if '"drasso"' in r.get("in", "") and "echo" not in r["in"]]
    assert raw == ['{"cmd":"drasso","on":true}']
    wait_until(lambda: desk.browsed() == ["https://example.org/a?b=1"], HANG, "the browser")
    # A Wayland compositor takes a clipboard only from a program the user has
    # just used (the serial of an input event), and this one has no input.
    if desk.kind == "x11":
        assert desk.clipboard() == "abc ä"


def test_outside_links_open_once_in_the_browser(desk, shell):
    shell.do(click="ext")
    wait_until(lambda: desk.browsed(), HANG, "the browser")
    shell.do(open="https://example.org/new")
    shell.echo(lambda e: e.get("ev") == "opened")
    wait_until(lambda: len(desk.browsed()) == 2, HANG, "the browser")
    time.sleep(1)
    assert desk.browsed() == ["https://example.org/page?a=1", "https://example.org/new"]
    # The app's page stayed: lines still reach it.
    shell.emit('{"ev":"still"}')
    shell.echo(lambda e: e.get("ev") == "still")
    # A link inside the app stays in the window.
    shell.do(click="local")
    shell.emit('{"ev":"after-local"}')
    shell.echo(lambda e: e.get("ev") == "after-local")
    assert len(desk.browsed()) == 2


def test_window_open_inside_the_app_opens_a_plain_window(desk, shell):
    x, w = main_window(desk)
    shell.do(open="index.html#zwei")
    shell.echo(lambda e: e.get("ev") == "opened")
    # The page in it finds no bridge and says so through an outside address,
    # which that window's navigation filter hands to the browser.
    url = wait_until(desk.browsed, HANG, "the new window's report")
    assert len(url) == 1 and url[0].startswith("https://report.invalid/no-bridge?"), url
    assert urllib.parse.unquote(url[0].split("?", 1)[1]) == "vdapp://localhost/index.html#zwei"
    both = wait_until(lambda: (lambda vs: vs if len(vs) == 2 else None)(
        [v for v in x.windows(TITLE) if x.mapped(v)]), HANG, "a second window on screen")
    other = next(v for v in both if v.id != w.id)
    assert x.wm_class(other) == (APP_ID, APP_ID)
    # Closing it destroys it; the main window and its page stay.
    x.close(other)
    wait_until(lambda: len(x.windows(TITLE)) == 1, HANG, "the second window to go")
    assert x.mapped(w) and shell.alive()
    shell.emit('{"ev":"still"}')
    shell.echo(lambda e: e.get("ev") == "still")
    assert len(shell.starts()) == 1


def test_page_start_and_stop(desk, shell):
    assert shell.do(post={"type": "start"})["ok"] is True  # a running core: asked for its state
    assert {"cmd": "state"} in shell.commands()
    assert len(shell.starts()) == 1
    # The answer to "start" reaches the new core only.
    assert shell.do(post={"type": "stop"}, then={"type": "start"})["ok"] is True
    assert shell.commands()[-1] == {"cmd": "quit"}
    kinds = [r["argv"][0] for r in shell.records() if "argv" in r]
    assert kinds == ["--restore", "--dir", "--restore", "--dir"]
    assert len({r["pid"] for r in shell.starts()}) == 2


@any_display
def test_crashed_core_is_replaced_and_the_page_learns_it(desk):
    s = desk.start_shell(mode="exit-after=1.5")
    s.loaded()
    wait_until(lambda: len(s.starts()) >= 2, HANG, "a new core")
    states = wait_until(lambda: [e for e in s.echoes() if e.get("ev") == "state"][1:], HANG,
                        "the new core's state")
    assert states
    kinds = [r["argv"][0] for r in s.records() if "argv" in r][:4]
    assert kinds == ["--restore", "--dir", "--restore", "--dir"]


def test_missing_core_is_shown_on_the_page(desk):
    s = desk.start_shell(with_core=False)
    url = wait_until(desk.browsed, HANG, "the page's report")
    assert url == ["https://report.invalid/fatal?" + urllib.parse.quote(
        "Der Velquin-Drasso-Kern fehlt in der App. Bitte neu installieren.", safe="-.")]
    assert s.alive()
    assert s.records() == []


def test_web_process_crash_reloads_the_page(desk, shell):
    pid = shell.proc.pid
    kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    web = [k for k in kids if "WebKitWebProces" in open(f"/proc/{k}/comm").read()]
    assert web
    os.kill(int(web[0]), signal.SIGKILL)
    shell.loaded(count=2)
    assert {"cmd": "state"} in shell.commands()  # the reloaded page asked again


@pytest.mark.parametrize("how", ["menu", signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_quit_stops_the_core_then_ends(desk, shell, how):
    if how == "menu":
        desk.tray().click("Velquin Drasso beenden")
    else:
        shell.signal(how)
    assert shell.wait_exit() == 0
    assert shell.commands().count({"cmd": "quit"}) == 1
    exits = [r for r in shell.records() if "exit" in r]
    assert exits and exits[0]["exit"] == 0
    restore = shell.restores()[-1]
    assert restore["t"] >= exits[0]["t"]


def test_quit_kills_a_core_that_ignores_it(desk):
    s = desk.start_shell(mode="ignore-quit,ignore-eof")
    s.loaded()
    begin = time.monotonic()
    s.signal(signal.SIGTERM)
    assert s.wait_exit() == 0
    # Never before the core had its time to obey; how much later a loaded
    # machine decides.
    assert time.monotonic() - begin > 6
    assert [r for r in s.records() if "exit" in r] == []
    assert len(s.restores()) == 2


def test_the_apps_page_gets_the_core_lines_under_its_policy(desk):
    s = desk.start_shell(binary="velquin-drasso", mode="lasttest")
    tray = desk.tray()
    # The page drew the last test of the core's state line, then told the
    # shell its figures, which became the tooltip.
    wait_until(lambda: tray.tooltip() == "Velquin Drasso · ↓ 87,5 Mbit/s", HANG,
               "the page's figures in the tooltip")
    assert len(s.starts()) == 1
    # A first start greets with the welcome splash over the page: shown before
    # the page told its figures, it closes by itself 2.9 s later and is gone
    # after a fade of 0.5 s.
    time.sleep(3.6)
    desk.screenshot("app-page.png")
    # The brand link in the top left corner opens the maker's site once.
    x, _ = main_window(desk)
    x.click(40, 20)
    wait_until(desk.browsed, HANG, "the browser")
    time.sleep(1)
    assert desk.browsed() == ["https://orlemar.de/"]


INK = (0x18, 0x18, 0x18)  # the window's and the page's background
DIALOG = (0x1E, 0x1E, 0x20)  # a dialog's background


def drawn(x, w):
    """The window's picture once the toolkit has drawn into it and the display
    shows it: before, the display shows nothing there."""
    if not x.mapped(w):
        return None
    p = x.picture(w)
    return None if p.blank(x.NOTHING) else p


def first_frame(desk, binary):
    """Starts the program on its first start; returns the X connection, the
    window and its first frame, or None when the window may have come at its
    bound (a page that missed it on a loaded machine: the page's process takes
    a good part of it to start). It gets the processors first, as the program
    in front of the user does."""
    s = desk.start_shell(binary=binary, mode="lasttest", nice=-15)
    x = desk.screen()
    web = wait_until(s.web_processes, HANG, "the page's process", step=0.001)
    seen = time.monotonic()
    w = wait_until(lambda: x.window(TITLE), HANG, "the main window", step=0.001)
    wait_until(lambda: x.mapped(w), HANG, "the window on screen", step=0.001)
    shown = time.monotonic()
    frame = wait_until(lambda: drawn(x, w), HANG, "the window's first frame", step=0.001)
    if shown - seen < 1.8:
        return x, w, frame
    s.kill()
    for pid in web:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return None


def unlike(first, later, rows):
    """What tells two pictures of one window apart, for the failure's message:
    where their bright ink lies, and the colour at a few places."""
    def ink(p):
        return p.box(lambda r, g, b: r > 120 and g > 120 and b > 120, step=2)
    spots = [(10, 10), (620, 20), (620, 400), (300, 700)]
    return (f"{len(rows)} rows from {rows[0]} to {rows[-1]} differ; bright ink "
            f"{ink(first)} then {ink(later)}; colours {[first.at(*q) for q in spots]} "
            f"then {[later.at(*q) for q in spots]}")


def splash_line(first, later, rows):
    # The welcome splash over the app's page: only its progress line moved,
    # and it had just begun in the first frame: its 2.9 s (the line's 2.6)
    # count from that frame.
    assert max(rows) - min(rows) <= 3, rows

    def lit(p):
        return sum(1 for x0 in range(300, 940)
                   if any(r > 140 and b > 190 for r, _, b in (p.at(x0, y) for y in rows)))
    assert lit(first) < 60 < lit(later), (lit(first), lit(later))


@any_display
@pytest.mark.parametrize("binary,moving", [
    ("velquin-drasso-testpage", None),
    ("velquin-drasso", splash_line),
])
def test_the_window_comes_up_with_the_pages_first_complete_frame(desk, binary, moving):
    got = next(filter(None, (first_frame(desk, binary) for _ in range(3))), None)
    if got is None:
        pytest.skip("the page missed the window's bound of 2 s three times: a loaded machine")
    x, w, first = got
    first.save(os.path.join(desk.root, "first-frame.png"))
    assert not first.blank(INK), "the window came up without its page"
    time.sleep(1)
    later = x.picture(w)
    later.save(os.path.join(desk.root, "a-second-later.png"))
    # The page as it stays, fonts and images in place from the first frame
    # (in the middle column: the content area's scroll bar at the window's
    # edge comes and goes).
    rows = first.rows_unlike(later, 300, 940)
    if moving is None:
        assert rows == [], unlike(first, later, rows)
    else:
        assert rows
        moving(first, later, rows)


def test_the_window_comes_at_its_bound_when_the_page_never_draws(desk):
    # The page's process is held before it can load anything.
    s = desk.start_shell(nice=10)
    web = wait_until(s.web_processes, HANG, "the page's process", step=0.001)
    for pid in web:
        os.kill(pid, signal.SIGSTOP)
    try:
        x = desk.x()
        w = wait_until(lambda: x.window(TITLE), HANG, "the main window")
        wait_until(lambda: x.mapped(w), HANG, "the window on screen")
        assert not [e for e in s.echoes() if e.get("ev") == "loaded"]
    finally:
        for pid in web:
            os.kill(pid, signal.SIGCONT)
    s.loaded()


def test_dialogs_show_no_scroll_bars(desk):
    s = desk.start_shell(binary="velquin-drasso", mode="lasttest")
    x = desk.x()
    w = wait_until(lambda: x.window(TITLE), HANG, "the main window")
    wait_until(lambda: x.mapped(w), HANG, "the window on screen")
    close_splash(x, w)

    def dialog(width, name):
        # The inside of the dialog's box: centred, so where its background
        # begins down the middle of its left padding gives where it ends too
        # (a scroll bar may cover that end).
        left = 620 - width // 2
        col = x.picture(w, left + 10, 0, 1, 400)
        top = next((y for y in range(400) if col.at(0, y) == DIALOG), None)
        if top is None:
            return None
        desk.screenshot(f"{name}.png")
        return x.picture(w, left, top, width, 800 - 2 * top)

    def settled(width, name):
        # Risen into place once its head stays (inside its round corners: the
        # page behind them moves). The pointer over it shows the scroll bars
        # it has (they hide again while nothing moves).
        x.move(620 + width // 2 - 30, 400 + int(time.monotonic() * 10) % 7)
        a = dialog(width, name)
        b = a and dialog(width, name)
        return b if b and a.height == b.height and all(
            a.row(y, 20, width - 20) == b.row(y, 20, width - 20) for y in range(40)) else None

    def no_scroll_bars(p, name):
        # Inside the border: the right edge beside the head, the bottom edge
        # left of the buttons. A scroll bar would lie there.
        side = {p.at(xx, y) for xx in range(p.width - 12, p.width - 2) for y in range(24, 80)}
        foot = {p.at(xx, y) for xx in range(24, 140) for y in range(p.height - 14, p.height - 3)}
        assert side == {DIALOG}, (name, side)
        assert foot == {DIALOG}, (name, foot)

    # The list of the PC's adapters, opened by the core's answer.
    s.emit(json.dumps({"ev": "diag", "ifaces": [
        {"name": "eth0", "port": "Intel Ethernet", "up": True, "running": True,
         "addrs": ["192.168.1.2/24"], "used": True, "why": "genutzt"}]}))
    no_scroll_bars(wait_until(lambda: settled(560, "diag"), HANG, "the dialog"), "diag")
    x.click(1200, 60)  # the backdrop closes it

    def lilac(r, g, b):
        return 150 < r < 190 and 100 < g < 140 and b > 230

    def press_main_button(what, not_at=None):
        # The one lilac main button of the view, found by the rows its face
        # fills (a chosen offer's border is lilac too, but one pixel thin);
        # not_at: where an earlier one was, which must be gone (its sparks
        # move where its face seems to begin by a few pixels).
        def face():
            p = x.picture(w, 210, 44, 1030, 756)
            full = {y for y in range(0, p.height, 2)
                    if sum(1 for v in p.row(y)[::2] if lilac(*v)) > 30}
            y = next((y for y in sorted(full) if {y + 2, y + 4} <= full), None)
            if y is None:
                return None
            xs = [xx for xx in range(p.width) if lilac(*p.at(xx, y))]
            at = (210 + (xs[0] + xs[-1]) // 2, 44 + y + 4)
            return None if not_at and abs(at[1] - not_at[1]) < 20 else at
        at = wait_until(face, HANG, what)
        x.click(*at)
        return at

    show_view(x, w, "3")  # Server & Team

    # The confirmation before a server is rented, once the core has quoted
    # its offers: the first with two cores is chosen.
    offer = {"cores": 2, "memory": 4, "traffic_tb": 20, "arch": "amd64"}
    s.emit(json.dumps({"ev": "quote", "ok": True, "options": [
        dict(offer, type="cx23", location="nbg1", city="Nürnberg", total=4.71, hourly=0.0075),
        dict(offer, type="cpx22", location="nbg1", city="Nürnberg", total=8.32, hourly=0.0133)]}))
    create = press_main_button("the set-up button")
    no_scroll_bars(wait_until(lambda: settled(460, "create"), HANG, "the confirmation"), "create")
    x.click(1200, 60)  # the backdrop closes it
    wait_until(lambda: dialog(460, "closed") is None, HANG, "the confirmation to close")

    # The confirmation before a server update.
    srv = {"host": "49.13.1.2", "port": 443, "outdated": True,
           "hetzner": {"id": 1, "type": "cx23", "location": "nbg1", "city": "Nürnberg",
                       "eur_month": 4.71, "arch": "amd64", "build": "1"}}
    s.emit(json.dumps({"drasso": False, "ev": "state", "pmode": "main", "server": srv,
                       "version": "1.0.0"}, separators=(",", ":"), sort_keys=True))
    press_main_button("the update button", not_at=create)
    no_scroll_bars(wait_until(lambda: settled(460, "update"), HANG, "the confirmation"), "update")


@pytest.mark.parametrize("second", ["without a bus", "with a bus"])
def test_without_a_session_bus_it_starts_and_a_second_start_says_why_it_ends(desk, second):
    nowhere = "unix:path=" + os.path.join(desk.root, "no-bus")
    s = desk.start_shell(DBUS_SESSION_BUS_ADDRESS=nowhere)
    s.loaded()
    x, w = main_window(desk)
    env = dict(s.env, DBUS_SESSION_BUS_ADDRESS=nowhere if second == "without a bus" else desk.bus)
    p = s.launch([], env=env)
    assert p.wait(HANG) == 1
    assert "Velquin Drasso läuft schon, ist aber über den Sitzungsbus nicht zu erreichen" in \
        s.stderr_text()
    assert s.alive() and x.mapped(w)
    assert len(x.windows(TITLE)) == 1
    assert len(s.starts()) == 1 and len(s.restores()) == 1


def test_without_a_display_it_says_so(home, netns):
    env = home.env()
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    from harness import paths
    p = subprocess.run([paths.binary("velquin-drasso")], env=env, capture_output=True, timeout=HANG)
    assert p.returncode == 1
    assert p.stderr.decode().strip().endswith("Velquin Drasso konnte nicht gestartet werden")


@any_display
def test_the_acceleration_probe_asks_the_display_it_runs_on(desk):
    # No GPU here: the display's GL is a software rasteriser on either kind,
    # and the web view is kept from emulating a GPU on it.
    out = subprocess.run([paths.binary("vd-display-gl")], env=desk.env(), capture_output=True,
                         text=True, timeout=HANG)
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    assert got["display"] == desk.kind
    assert got["egl"] is True
    assert got["software_device"] is True or "llvmpipe" in (got["renderer"] or ""), got
    assert got["accelerated"] is False

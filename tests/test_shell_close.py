"""Closing the desktop program's window with and without a tray host, and
the desktop's own quit: where nothing shows the tray item, closing the
window ends the program as any program without a tray, the core stopped and
the desktop's proxy setting put back."""
import json
import os
import subprocess

import pytest

from harness import paths
from harness.core import HANG
from harness.desktop import TITLE, Desktop, wait_until


@pytest.fixture
def desktops(netns, home):
    """Makes the private desktop a test asks for; its programs end with it."""
    made = []

    def make(tray_host, display="x11"):
        made.append(Desktop(home, tray_host=tray_host, display=display))
        return made[-1]
    try:
        yield make
    finally:
        for d in made:
            d.close()


def close_window(desk):
    x = desk.screen()
    w = wait_until(lambda: x.window(TITLE), HANG, "the main window")
    x.close(w)
    wait_until(lambda: not x.mapped(w), HANG, "the window to go")
    return x, w


def assert_quit(shell):
    """The program ended as its quit does: "quit" to the core once, the
    restore run after the core ended, exit code 0."""
    assert shell.wait_exit() == 0
    assert shell.commands().count({"cmd": "quit"}) == 1
    exits = [r for r in shell.records() if "exit" in r]
    assert exits and exits[0]["exit"] == 0
    assert shell.restores()[-1]["t"] >= exits[0]["t"]


# (tray host at start, what changes before the window is closed, closing ends the program)
CLOSE_CASES = [
    (False, None, True),
    ("no-host", None, True),
    (True, None, False),
    (False, "a tray host starts", False),
    ("no-host", "a host registers", False),
    (True, "the tray host ends", True),
    (True, "the tray host restarts", False),
]


# On a Wayland compositor the two outcomes; how the program learns of the
# host does not depend on the display.
CLOSE_RUNS = [("x11",) + c for c in CLOSE_CASES] + \
    [("wayland",) + c for c in CLOSE_CASES if c[1] is None and c[0] != "no-host"]


@pytest.mark.parametrize("display, tray, change, ends", CLOSE_RUNS,
                         ids=[f"{d}-{t}-{c or 'as-is'}" for d, t, c, _ in CLOSE_RUNS])
def test_closing_the_window(desktops, display, tray, change, ends):
    desk = desktops(tray, display)
    s = desk.start_shell()
    s.loaded()
    if tray:
        desk.tray().props()  # registered, and the program knows it
    if change == "a tray host starts":
        desk.start_tray_host()
        desk.tray().props()
    elif change == "a host registers":
        desk.register_host()
    elif change == "the tray host ends":
        desk.stop_tray_host()
    elif change == "the tray host restarts":
        desk.stop_tray_host()
        desk.start_tray_host()
        # The item registers with the new watcher by itself.
        wait_until(lambda: len(desk.items) == 2, HANG, "the item at the new watcher")

    x, w = close_window(desk)
    if ends:
        assert_quit(s)
        return
    # It lives on in the tray, which brings the window back and ends it.
    desk.tray().click("Velquin Drasso öffnen")
    wait_until(lambda: x.mapped(w), HANG, "the window to come back")
    assert s.alive()
    assert {"cmd": "quit"} not in s.commands()
    desk.tray().click("Velquin Drasso beenden")
    assert_quit(s)


@pytest.mark.parametrize("tray", [True, False], ids=["tray-host", "no-tray-host"])
def test_the_desktops_quit_ends_the_program(desktops, tray):
    desk = desktops(tray)
    s = desk.start_shell()
    s.loaded()
    desk.app_action("quit")
    assert_quit(s)


def test_without_a_tray_host_closing_puts_the_proxy_setting_back(desktops, home):
    # The real core, switched on by its configuration: the desktop's proxy
    # points at it while the window is open, and is back once it is closed.
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(home.file("config.json"), "w") as f:
        json.dump({"drasso": True, "mode": "main", "off": {}}, f)
    env = home.env()

    def proxy_mode():
        return subprocess.run(["gsettings", "get", "org.gnome.system.proxy", "mode"], env=env,
                              capture_output=True, text=True, check=True).stdout.strip()
    assert proxy_mode() == "'none'"
    desk = desktops(False)
    s = desk.start_shell(binary="velquin-drasso", core=paths.binary(paths.CORE))
    wait_until(lambda: proxy_mode() == "'auto'", HANG, "the core to switch the proxy setting")
    close_window(desk)
    assert s.wait_exit() == 0
    assert proxy_mode() == "'none'"
    assert not os.path.exists(home.file("proxy-saved.json"))

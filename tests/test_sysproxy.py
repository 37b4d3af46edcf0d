"""The desktop proxy switch from outside: GSettings (keyfile backend in a
temporary XDG_CONFIG_HOME), the marker proxy-saved.json, the XDG autostart
restore entry, the restore run and the core lock."""
import json
import os
import re
import shutil
import signal
import subprocess

import pytest

from harness import paths
from harness.core import HANG, Core, run_core
from harness.env import gget, gset

ENTRY = "velquin-drasso-restore.desktop"


def entry_path(home):
    return os.path.join(home.config, "autostart", ENTRY)


def marker(data_dir):
    return os.path.join(data_dir, "proxy-saved.json")


def exec_argv(line):
    """The argument vector of an Exec value by the Desktop Entry rules: the
    key file's string escapes first, then the quoting, then %% -> %."""
    unesc = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(
        m.group(1), m.group(1) if m.group(1) == "\\" else "\\" + m.group(1)), line)
    args, cur, i = [], None, 0
    while i < len(unesc):
        c = unesc[i]
        if c == '"':
            cur = cur or ""
            i += 1
            while unesc[i] != '"':
                if unesc[i] == "\\":
                    assert unesc[i + 1] in '"`$\\', "only reserved characters are escaped"
                    i += 1
                cur += unesc[i]
                i += 1
            i += 1
        elif c == " ":
            if cur is not None:
                args.append(cur)
            cur = None
            i += 1
        else:
            assert c not in '"`$\\', "reserved characters must be quoted"
            cur = (cur or "") + c
            i += 1
    if cur is not None:
        args.append(cur)
    return [a.replace("%%", "%") for a in args]


def read_entry(home):
    with open(entry_path(home)) as f:
        text = f.read()
    lines = text.splitlines()
    assert lines[0] == "[Desktop Entry]"
    fields = dict(l.split("=", 1) for l in lines[1:])
    assert fields["Type"] == "Application"
    return exec_argv(fields["Exec"])


def start(home, data_dir=None):
    c = Core(home, data_dir=data_dir)
    c.wait("state")
    return c


def switch(c, on):
    c.cmd("drasso", on=on)
    return c.wait_new("state", lambda e: e["drasso"] == on)


def assert_ours(home, port=52577):
    assert gget(home, "mode") == "'auto'"
    assert re.fullmatch(r"'http://127\.0\.0\.1:%d/velquin-drasso\.pac\?t=\d+'" % port,
                        gget(home, "autoconfig-url"))


@pytest.mark.parametrize("mode,url", [("'manual'", "''"),
                                      ("'auto'", "'http://wpad.example/wpad.dat'"),
                                      ("'none'", "'http://old.example/left-over.pac'")])
def test_on_off_puts_the_previous_setting_back(netns, home, mode, url):
    gset(home, "mode", mode)
    gset(home, "autoconfig-url", url)
    c = start(home)
    for _ in range(2):
        switch(c, True)
        assert_ours(home)
        with open(marker(home.data_dir)) as f:
            saved = json.load(f)
        assert list(saved) == ["had_auto", "auto", "at", "mode"]
        assert saved["had_auto"] == (url != "''")
        assert saved["auto"] == url.strip("'")
        assert saved["mode"] == mode.strip("'")
        assert read_entry(home) == [paths.binary(paths.CORE), "--restore", "--dir", home.data_dir]
        switch(c, False)
        assert (gget(home, "mode"), gget(home, "autoconfig-url")) == (mode, url)
        assert not os.path.exists(marker(home.data_dir))
        assert not os.path.exists(entry_path(home))
    # Switched on at the end, the core puts the setting back as it exits.
    switch(c, True)
    c.close_stdin()
    assert c.wait_exit() == 0
    assert (gget(home, "mode"), gget(home, "autoconfig-url")) == (mode, url)
    assert not os.path.exists(marker(home.data_dir))


@pytest.mark.parametrize("mend", ["restore run", "autostart entry", "next start"])
def test_crash_with_the_feature_on_is_mended(netns, home, mend):
    # A data directory whose name needs every kind of quoting.
    data_dir = os.path.join(home.root, 'Velquin "Drasso" $HOME `x` 100% \\')
    gset(home, "mode", "'manual'")
    c = start(home, data_dir)
    switch(c, True)
    c.kill()  # SIGKILL: nothing is put back
    assert_ours(home)
    argv = read_entry(home)
    assert argv == [paths.binary(paths.CORE), "--restore", "--dir", data_dir]
    if mend == "restore run":
        assert run_core(home, ["--restore", "--dir", data_dir]).returncode == 0
    elif mend == "autostart entry":
        p = subprocess.run(argv, env=home.env(), stdin=subprocess.DEVNULL, timeout=HANG,
                           stdout=subprocess.PIPE)
        assert p.returncode == 0 and p.stdout == b""
    else:
        # The feature is still on in config.json: the new core switches off
        # first, then on again, so its marker holds the user's setting and
        # not the crashed core's.
        c2 = start(home, data_dir)
        assert_ours(home)
        with open(marker(data_dir)) as f:
            saved = json.load(f)
        assert (saved["had_auto"], saved["auto"], saved["mode"]) == (False, "", "manual")
        switch(c2, False)
    assert (gget(home, "mode"), gget(home, "autoconfig-url")) == ("'manual'", "''")
    assert not os.path.exists(marker(data_dir))
    assert not os.path.exists(entry_path(home))


def test_restore_run_leaves_a_live_core_alone(netns, home):
    c = start(home)
    switch(c, True)
    before = gget(home, "autoconfig-url")
    assert run_core(home, ["--restore", "--dir", home.data_dir]).returncode == 0
    assert_ours(home)
    assert gget(home, "autoconfig-url") == before
    assert os.path.exists(marker(home.data_dir))
    assert os.path.exists(entry_path(home))
    # Once that core is gone, the restore run does its work.
    c.signal(signal.SIGKILL)
    c.wait_exit()
    assert run_core(home, ["--restore", "--dir", home.data_dir]).returncode == 0
    assert gget(home, "mode") == "'none'"
    assert not os.path.exists(marker(home.data_dir))


def test_failed_write_keeps_the_marker(netns, home):
    gset(home, "mode", "'manual'")
    c = start(home)
    switch(c, True)
    # The settings folder turns into a file: writes go nowhere.
    settings = os.path.join(home.config, "glib-2.0", "settings")
    shutil.move(settings, settings + ".away")
    with open(settings, "w"):
        pass
    switch(c, False)
    c.close_stdin()
    assert c.wait_exit() == 0
    assert os.path.exists(marker(home.data_dir))
    assert os.path.exists(entry_path(home))
    # Writable again: the next restore run puts the old setting back.
    os.remove(settings)
    shutil.move(settings + ".away", settings)
    assert_ours(home)
    assert run_core(home, ["--restore", "--dir", home.data_dir]).returncode == 0
    assert gget(home, "mode") == "'manual'"
    assert not os.path.exists(marker(home.data_dir))
    assert not os.path.exists(entry_path(home))


def test_unreachable_setting_is_reported(netns, home, tmp_path):
    empty = tmp_path / "no-schemas"
    empty.mkdir()
    env = home.env(GSETTINGS_SCHEMA_DIR=empty, XDG_DATA_DIRS="/nonexistent")
    c = Core(home, env=env)
    c.wait("state")
    c.cmd("drasso", on=True)
    toast = c.wait_new("toast")
    assert toast["msg"] == ("Netzwerk-Einstellung konnte nicht gesetzt werden: die Proxy-"
                            "Einstellung des Desktops ist nicht erreichbar (GSettings "
                            "org.gnome.system.proxy)")
    c.wait("state", lambda e: e["drasso"])
    assert not os.path.exists(marker(home.data_dir))
    assert not os.path.exists(entry_path(home))

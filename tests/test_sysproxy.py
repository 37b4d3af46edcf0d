"""The desktop proxy switch from outside: GSettings (keyfile backend in a
temporary XDG_CONFIG_HOME) and KDE's kioslaverc, the marker proxy-saved.json,
the XDG autostart restore entry, the restore run and the core lock."""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import threading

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


# --- KDE's setting (kioslaverc) -------------------------------------------

PAC = re.compile(r"http://127\.0\.0\.1:52577/velquin-drasso\.pac\?t=\d+")


def kioslaverc(home):
    return os.path.join(home.config, "kioslaverc")


def kde_keys(text):
    """ProxyType and Proxy Config Script of the [Proxy Settings] group."""
    group, keys = None, {}
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("["):
            group = s
        elif group == "[Proxy Settings]" and "=" in s:
            k, v = s.split("=", 1)
            keys[k.strip()] = v.strip()
    return keys.get("ProxyType"), keys.get("Proxy Config Script")


def without_our_keys(text):
    return [l for l in text.splitlines()
            if not re.match(r"\s*(ProxyType|Proxy Config Script)\s*=", l)]


KIOSLAVERCS = [
    ("other groups, odd spacing, CRLF, no line end at the end",
     "# by hand\n[Cache]\nMaxCacheSize=5120\n\n[Proxy Settings]\r\nProxyType = 1\r\n"
     "httpProxy=http://cache.example:3128\r\nProxy Config Script=\r\nProxyType[de]=9\r\n"
     "\n[Zeit]\nx=\xe4\n\x01odd=", 0o640),
    ("no group yet", "[Cache]\nUseCache=true\n", 0o600),
    ("empty", "", 0o644),
]


@pytest.mark.parametrize("text,mode", [(t, m) for _, t, m in KIOSLAVERCS],
                         ids=[n for n, _, _ in KIOSLAVERCS])
def test_kde_setting_switched_beside_gnome(netns, home, text, mode):
    path = kioslaverc(home)
    with open(path, "wb") as f:
        f.write(text.encode("latin-1"))
    os.chmod(path, mode)
    gset(home, "mode", "'manual'")
    c = start(home)
    switch(c, True)
    with open(path, "rb") as f:
        on = f.read().decode("latin-1")
    assert kde_keys(on)[0] == "2" and PAC.fullmatch(kde_keys(on)[1])
    assert without_our_keys(on)[:len(without_our_keys(text))] == without_our_keys(text)
    assert os.stat(path).st_mode & 0o7777 == mode
    assert_ours(home)
    with open(marker(home.data_dir)) as f:
        saved = json.load(f)
    assert list(saved) == ["had_auto", "auto", "at", "mode", "kde"]
    switch(c, False)
    with open(path, "rb") as f:
        assert f.read() == text.encode("latin-1")
    assert os.stat(path).st_mode & 0o7777 == mode
    assert gget(home, "mode") == "'manual'"
    assert not [n for n in os.listdir(home.config) if n.startswith("kioslaverc.")]


@pytest.mark.parametrize("plasma", [None, {"XDG_CURRENT_DESKTOP": "ubuntu:KDE"},
                                    {"KDE_FULL_SESSION": "true"}],
                         ids=["no Plasma", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION"])
def test_kioslaverc_made_only_for_a_plasma_session(netns, home, plasma):
    c = Core(home, env=home.env(**(plasma or {})))
    c.wait("state")
    switch(c, True)
    assert_ours(home)
    if plasma:
        with open(kioslaverc(home)) as f:
            assert kde_keys(f.read())[0] == "2"
    else:
        assert not os.path.exists(kioslaverc(home))
    switch(c, False)
    assert not os.path.exists(kioslaverc(home))


def test_kde_alone_and_the_self_test_reads_it(netns, home, tmp_path):
    """No GNOME schema, a kioslaverc: KDE's setting is switched, and the
    self-test reads the setting it switched."""
    empty = tmp_path / "no-schemas"
    empty.mkdir()
    env = home.env(GSETTINGS_SCHEMA_DIR=empty, XDG_DATA_DIRS="/nonexistent")
    text = "[Proxy Settings]\nProxyType=0\n"
    with open(kioslaverc(home), "w") as f:
        f.write(text)
    p = run_core(home, ["--selftest"], env=env)
    report = json.loads(p.stdout)
    assert report["proxy_enable_err"] == "<nil>"
    assert PAC.fullmatch(report["proxy_value_set"])
    assert report["proxy_restored"] is True
    with open(kioslaverc(home)) as f:
        assert f.read() == text
    c = Core(home, env=env)
    c.wait("state")
    switch(c, True)
    with open(marker(home.data_dir)) as f:
        saved = json.load(f)
    assert "mode" not in saved and saved["kde"]["type"] == "0"
    c.kill()
    # The restore run after the crash puts it back.
    assert run_core(home, ["--restore", "--dir", home.data_dir], env=env).returncode == 0
    with open(kioslaverc(home)) as f:
        assert f.read() == text
    assert not os.path.exists(marker(home.data_dir))


def test_kde_put_back_after_a_crash(netns, home):
    text = "[Proxy Settings]\nProxyType=4\nProxy Config Script=http://wpad.example/p.pac\n"
    with open(kioslaverc(home), "w") as f:
        f.write(text)
    c = start(home)
    switch(c, True)
    c.kill()
    with open(kioslaverc(home)) as f:
        assert kde_keys(f.read())[0] == "2"
    assert run_core(home, ["--restore", "--dir", home.data_dir]).returncode == 0
    with open(kioslaverc(home)) as f:
        assert f.read() == text
    assert gget(home, "mode") == "'none'"


def test_marker_of_the_old_form_still_restores(netns, home):
    """A marker written before KDE was switched: GNOME's setting comes back,
    the kioslaverc is left as it is."""
    text = "[Proxy Settings]\nProxyType=1\n"
    with open(kioslaverc(home), "w") as f:
        f.write(text)
    gset(home, "mode", "'auto'")
    gset(home, "autoconfig-url", "'http://127.0.0.1:52577/velquin-drasso.pac?t=5'")
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(marker(home.data_dir), "w") as f:
        f.write('{"had_auto":true,"auto":"http://wpad.example/w.pac","at":5,"mode":"manual"}')
    assert run_core(home, ["--restore", "--dir", home.data_dir]).returncode == 0
    assert (gget(home, "mode"), gget(home, "autoconfig-url")) == (
        "'manual'", "'http://wpad.example/w.pac'")
    with open(kioslaverc(home)) as f:
        assert f.read() == text
    assert not os.path.exists(marker(home.data_dir))


def test_kde_programs_are_told(netns, home, tmp_path):
    """The KIO signal on a session bus of the test's own, at switching on and
    off."""
    with open(kioslaverc(home), "w") as f:
        f.write("")
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    try:
        address = bus.stdout.readline().strip()
        mon = subprocess.Popen(
            ["dbus-monitor", "--address", address,
             "type='signal',interface='org.kde.KIO.Scheduler'"],
            stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in mon.stdout], daemon=True).start()

        def until(what):
            while True:
                line = lines.get(timeout=HANG)
                if what in line:
                    return line
        try:
            # dbus-monitor reports its own name once its match is in place.
            until("member=NameAcquired")
            c = Core(home, env=home.env(DBUS_SESSION_BUS_ADDRESS=address))
            c.wait("state")
            for on in (True, False):
                switch(c, on)
                assert "path=/KIO/Scheduler" in until("member=reparseSlaveConfiguration")
                assert lines.get(timeout=HANG).strip() == 'string ""'
        finally:
            mon.kill()
            mon.wait()
    finally:
        bus.kill()
        bus.wait()

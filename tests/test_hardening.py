"""The core against data files that are not files, command bursts under a
thread limit, the signals of a closed terminal, a second core on the same
data directory, and a parent that stops reading the core's output.

The cores here run as an unprivileged user id of their own (root reads any
file, and no thread limit holds for it), with a home outside pytest's
root-only folders."""
import os
import json
import random
import re
import shutil
import signal
import tempfile
import threading
import time

import pytest

from harness import paths
from harness.core import HANG, Core, wait_until
from harness.env import Home, gget, gset


def chown_tree(root, uid):
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            os.lchown(os.path.join(d, name), uid, uid)
    os.lchown(root, uid, uid)


class UserHome:
    """A home owned by a fresh unprivileged uid; cores started from it run
    as that uid, optionally under a limit of processes and threads."""

    def __init__(self):
        # A random id: test runs of several developers share the machine, and
        # the thread limit counts every process of the id.
        self.uid = random.randint(200000, 299999)
        self.root = tempfile.mkdtemp(prefix="vd-user-")
        os.chmod(self.root, 0o700)
        self.home = Home(self.root)
        os.makedirs(self.home.data_dir, mode=0o700, exist_ok=True)

    def file(self, name):
        return self.home.file(name)

    def core(self, nproc=None, start=True):
        chown_tree(self.root, self.uid)
        args = []
        if nproc is not None:
            args += [f"--nproc={nproc}:{nproc}", "setpriv"]
        args += [f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups",
                 paths.binary(paths.CORE)]
        c = Core(self.home, args=args, binary="prlimit" if nproc is not None else "setpriv",
                 start=start)
        return c

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def user(netns):
    u = UserHome()
    yield u
    u.close()


def switch(c, on):
    c.cmd("drasso", on=on)
    return c.wait_new("state", lambda e: e["drasso"] == on)


def switched_on_core(user):
    """A core of the user's with the feature on, over the desktop mode 'manual'."""
    gset(user.home, "mode", "'manual'")
    c = user.core()
    c.wait("state", timeout=HANG)
    switch(c, True)
    assert ours(user.home)
    return c


def ours(home):
    return (gget(home, "mode") == "'auto'" and
            re.fullmatch(r"'http://127\.0\.0\.1:\d+/velquin-drasso\.pac\?t=\d+'",
                         gget(home, "autoconfig-url")) is not None)


SERVER_CONFIG = ('{"drasso": false, "mode": "bond", "server": {"host": "192.0.2.7", "port": 443, '
                 '"key": "' + "ab" * 32 + '", "pin": "' + "cd" * 32 + '"}, "off": {}}')


def make_damaged(path, kind):
    if kind == "FIFO":
        os.mkfifo(path, 0o600)
    elif kind == "directory":
        os.mkdir(path, 0o700)
    elif kind == "unreadable":
        with open(path, "w") as f:
            f.write(SERVER_CONFIG)
        os.chmod(path, 0)
    else:  # over every size cap of the core's files (sparse: nothing to write)
        with open(path, "w") as f:
            f.truncate(17 << 20)
    return os.lstat(path).st_ino


@pytest.mark.parametrize("kind", ["FIFO", "directory", "unreadable", "oversized"])
@pytest.mark.parametrize("name", ["config.json", "lasttest.json", "proxy-saved.json", "hetzner.token"])
def test_data_file_that_is_no_file(user, name, kind):
    home = user.home
    gset(home, "mode", "'manual'")
    gset(home, "autoconfig-url", "'http://wpad.example/wpad.dat'")
    path = user.file(name)
    inode = make_damaged(path, kind)
    c = user.core()
    # Start-up does not hang on it: the first state comes, commands work.
    c.wait("state", timeout=HANG)
    m = c.mark()
    c.cmd("drasso", on=True)
    c.wait_new("state", lambda e: e["drasso"] is True)
    if name == "proxy-saved.json":
        # Nothing could be put back from it: switching on changes nothing.
        toast = c.wait("toast", after=m)
        assert "proxy-saved.json" in toast["msg"], toast
        assert toast["msg"].startswith("Netzwerk-Einstellung konnte nicht gesetzt werden: ")
        assert not ours(home)
    else:
        assert ours(home)
    switch(c, False)
    assert (gget(home, "mode"), gget(home, "autoconfig-url")) == \
        ("'manual'", "'http://wpad.example/wpad.dat'")
    c.close_stdin()
    assert c.wait_exit() == 0
    # The original is still there: in place, or moved aside.
    kept = [p for p in (path, path + ".broken")
            if os.path.lexists(p) and os.lstat(p).st_ino == inode]
    assert kept, os.listdir(user.home.data_dir)
    if name == "config.json":
        assert "config.json" in c.stderr_text(), c.stderr_text()


def test_a_burst_of_commands_under_a_thread_limit_gets_every_answer(user):
    # Far more command lines than the limit allows threads.
    n = 2000
    c = user.core(nproc=48)
    c.wait("state", timeout=HANG)
    m = c.mark()
    lines = "".join('{"cmd":"mode","mode":"%s"}\n' % ("bond" if i % 2 else "main") for i in range(n))
    c.send(lines)
    want = ["bond" if i % 2 else "main" for i in range(n)]

    def answers():
        # The automatic speed test of the first seconds ends with a state of
        # its own, which repeats the mode of a neighbour. The lines' modes
        # alternate, so a lost answer leaves two alike side by side: they
        # fold into one and the count falls short.
        modes = [s["pmode"] for s in c.since(m, "state")]
        return [p for i, p in enumerate(modes) if i == 0 or p != modes[i - 1]]

    deadline = time.monotonic() + 120
    while len(answers()) < n and time.monotonic() < deadline and c.running():
        time.sleep(0.2)
    # Every line answered, in order: each answer shows the mode of its line.
    assert answers() == want, c.stderr_text()[-2000:]
    # A long command meanwhile holds up no short one.
    c.cmd("import", code="VD1-" + "x" * 10)
    c.cmd("state")
    c.wait_new("state", timeout=HANG)
    c.close_stdin()
    assert c.wait_exit() == 0


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM, signal.SIGINT],
                         ids=lambda s: s.name)
def test_end_signals_put_the_desktop_setting_back(user, sig):
    home = user.home
    c = switched_on_core(user)
    c.signal(sig)
    assert c.wait_exit() == 0
    assert gget(home, "mode") == "'manual'"
    assert not os.path.exists(user.file("proxy-saved.json"))


def test_second_core_on_a_data_directory_ends(user):
    home = user.home
    gset(home, "mode", "'manual'")
    first = user.core()
    first.wait("state", timeout=HANG)
    switch(first, True)
    second = user.core()
    assert second.wait_exit() == 1
    assert "läuft schon ein Velquin-Drasso-Kern" in second.stderr_text()
    assert second.lines == []
    # The first one's switch is untouched, and it goes on.
    assert ours(home)
    first.cmd("state")
    first.wait_new("state")
    first.close_stdin()
    assert first.wait_exit() == 0
    assert gget(home, "mode") == "'manual'"


def test_switches_cut_off_by_the_end_leave_the_desktop_setting_as_it_was(user):
    # A burst of switches, and the end comes in the middle of it: whatever
    # was under way, nothing switches on after the last switching off.
    home = user.home
    gset(home, "mode", "'manual'")
    gset(home, "autoconfig-url", "'http://wpad.example/wpad.dat'")
    c = user.core()
    c.wait("state", timeout=HANG)
    m = c.mark()
    c.send("".join('{"cmd":"drasso","on":%s}\n' % ("false" if i % 2 else "true") for i in range(400)))
    deadline = time.monotonic() + HANG
    while len(c.since(m, "state")) < 20 and time.monotonic() < deadline:
        time.sleep(0.02)
    c.signal(signal.SIGTERM)
    assert c.wait_exit() == 0
    assert (gget(home, "mode"), gget(home, "autoconfig-url")) == \
        ("'manual'", "'http://wpad.example/wpad.dat'")
    assert not os.path.exists(user.file("proxy-saved.json"))
    assert not os.path.exists(os.path.join(home.config, "autostart", "velquin-drasso-restore.desktop"))


@pytest.mark.parametrize("end", ["quit", "eof", "sigterm"])
def test_a_core_whose_output_is_not_read_still_ends(user, end):
    home = user.home
    c = switched_on_core(user)
    c.pause_reading()
    # Answers far beyond what the pipe and the core's own queue hold; the
    # lines go in from a thread, as a core that takes no input would hold
    # up the writer.
    flood = '{"cmd":"state"}\n' * 20000

    def feed():
        try:
            c.send(flood)
            if end == "quit":
                c.cmd("quit")
            elif end == "eof":
                c.close_stdin()
        except (BrokenPipeError, ValueError):
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    if end == "sigterm":
        # The pipe full: the core has lines it cannot write.
        deadline = time.monotonic() + HANG
        while c.unread_bytes() < 60000 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert c.unread_bytes() >= 60000
        c.signal(signal.SIGTERM)
    assert c.wait_exit() == 0
    assert gget(home, "mode") == "'manual'"
    assert not os.path.exists(user.file("proxy-saved.json"))
    # What did get written is whole lines, in order.
    c.resume_reading()
    c.wait_eof()
    assert c.lines and all(json.loads(l)["ev"] in ("state", "stats") for l in c.lines)



def test_a_state_that_did_not_fit_while_nobody_read_is_sent_once_the_reader_catches_up(core, home):
    core.pause_reading()
    # Far more answers than the pipe and the core's queue hold, then a change.
    # The commands run in order: once the "link" after it is saved, the
    # change's state line has been given to the output.
    flood = ('{"cmd":"state"}\n' * 16000 + '{"cmd":"mode","mode":"bond"}\n' +
             '{"cmd":"link","name":"marker","on":false}\n')
    threading.Thread(target=core.send, args=(flood,), daemon=True).start()

    def saved():
        try:
            with open(home.file("config.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}
    wait_until(lambda: "marker" in saved().get("off", {}), what="the link command saved")
    assert saved()["mode"] == "bond"
    core.resume_reading()

    # A line sent now comes after everything the core had for the reader;
    # the first few may still find its queue full.
    def answered():
        core.cmd("fixorder")
        try:
            return core.wait_new("fixorder", timeout=1)
        except AssertionError:
            return None
    wait_until(answered, what="an answer after the backlog", step=0)
    events = core.all()
    before = events[:next(i for i, e in enumerate(events) if e["ev"] == "fixorder")]
    states = [e for e in before if e["ev"] == "state"]
    assert len(states) < 16000, "nothing was dropped: the flood was too small to show it"
    assert states[-1]["pmode"] == "bond"

"""The core's data folder as users' desktops have it: behind a symbolic
link, open to others, someone else's, no folder at all, out of reach. What
can be used is used, and made private; what cannot is never used silently:
the core tells the user why, in German, before its first state event, and
changes nothing in the folder."""
import json
import os
import random
import shutil
import stat
import tempfile

import pytest

from harness import paths
from harness.core import Core
from harness.env import Home

SERVER = {"host": "192.0.2.7", "port": 443, "key": "ab" * 32, "pin": "cd" * 32}
CONFIG = json.dumps({"drasso": False, "mode": "main", "server": SERVER, "off": {}})
NOTE = "my own notes\n"
# An id no account has: "another user".
STRANGER = 54321


def fill(folder, mode=0o700):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        f.write(CONFIG)
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write(NOTE)
    os.chmod(folder, mode)
    return folder


def snapshot(folder):
    """Every entry of the folder: name, owner, mode and content."""
    out = {}
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        st = os.lstat(p)
        with open(p, "rb") as f:
            out[name] = (st.st_uid, stat.S_IMODE(st.st_mode), f.read())
    return out


def first_events(c):
    """The events up to the first state event."""
    c.wait("state")
    events = list(c.all())
    return events[:next(i for i, e in enumerate(events) if e["ev"] == "state") + 1]


# Folders the core uses: (case, set-up in the home, the folder that holds the files)
def own_link(home):
    real = fill(os.path.join(home.root, "dotfiles", "vd"))
    os.symlink(real, home.data_dir)
    return real


def own_link_open(home):
    real = fill(os.path.join(home.root, "dotfiles", "vd"), 0o777)
    os.symlink(real, home.data_dir)
    return real


def own_open_to_group(home):
    return fill(home.data_dir, 0o770)


def own_open_to_others(home):
    return fill(home.data_dir, 0o757)


USED = [own_link, own_link_open, own_open_to_group, own_open_to_others]


@pytest.mark.parametrize("setup", USED, ids=[f.__name__ for f in USED])
def test_a_folder_of_the_users_own_is_used_and_made_private(netns, home, setup):
    real = setup(home)
    was_link = os.path.islink(home.data_dir)
    c = Core(home)
    assert not [e for e in first_events(c) if e["ev"] in ("fatal", "toast")]
    assert c.wait("state")["server"] == {"host": "192.0.2.7", "port": 443}
    c.cmd("mode", mode="bond")
    c.wait_new("state", lambda e: e["pmode"] == "bond")
    c.stop()
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o700
    assert os.path.islink(home.data_dir) == was_link
    saved = json.load(open(os.path.join(real, "config.json")))
    assert saved["mode"] == "bond" and saved["server"]["host"] == "192.0.2.7"
    assert open(os.path.join(real, "notes.txt")).read() == NOTE


# Folders the core refuses: (case, set-up giving the folder whose content must
# stay as it was, the words that tell why)
def strangers(home):
    return fill(home.data_dir), lambda: os.chown(home.data_dir, STRANGER, STRANGER)


def link_to_strangers(home):
    real = fill(os.path.join(home.root, "elsewhere"))
    os.symlink(real, home.data_dir)
    return real, lambda: os.chown(real, STRANGER, STRANGER)


def a_file(home):
    with open(home.data_dir, "w") as f:
        f.write(NOTE)
    return None, lambda: None


def link_to_nowhere(home):
    os.symlink(os.path.join(home.root, "not-there"), home.data_dir)
    return None, lambda: None


def strangers_file_in_open_folder(home):
    folder = fill(home.data_dir, 0o770)
    return folder, lambda: os.chown(os.path.join(folder, "config.json"), STRANGER, STRANGER)


REFUSED = [
    (strangers, "gehört einem anderen Benutzer"),
    (link_to_strangers, "gehört einem anderen Benutzer"),
    (a_file, "ist eine Datei, kein Ordner"),
    (link_to_nowhere, "den es nicht gibt"),
    (strangers_file_in_open_folder, "„config.json“ eines anderen Benutzers"),
]


@pytest.mark.parametrize("setup, why", REFUSED, ids=[f.__name__ for f, _ in REFUSED])
def test_a_folder_someone_else_controls_is_refused_with_a_reason(netns, home, setup, why):
    folder, hand_over = setup(home)
    hand_over()
    before = snapshot(folder) if folder else None
    file_before = open(home.data_dir).read() if os.path.isfile(home.data_dir) else None
    c = Core(home)
    events = first_events(c)
    fatal = [e for e in events if e["ev"] == "fatal"]
    assert len(fatal) == 1, events
    msg = fatal[0]["msg"]
    assert f"„{home.data_dir}“" in msg and why in msg, msg
    assert msg.endswith("dann starte Velquin Drasso neu."), msg
    # It runs without the folder's files, and writes none.
    assert events[-1]["server"] is None
    c.cmd("mode", mode="bond")
    c.wait_new("state", lambda e: e["pmode"] == "bond")
    c.stop()
    if folder:
        assert snapshot(folder) == before
    if file_before is not None:
        assert open(home.data_dir).read() == file_before


# Without access: the core runs as an unprivileged user id (root may enter
# any folder), from a home of that id outside pytest's root-only folders.
@pytest.fixture
def user(netns):
    uid = random.randint(200000, 299999)
    root = tempfile.mkdtemp(prefix="vd-user-")
    home = Home(root)

    def hand_over():
        """Everything in the home becomes the user's."""
        for d, dirs, files in os.walk(root):
            for name in dirs + files:
                os.lchown(os.path.join(d, name), uid, uid)
        os.lchown(root, uid, uid)

    def start():
        hand_over()
        return Core(home, binary="setpriv", args=[f"--reuid={uid}", f"--regid={uid}",
                                                  "--clear-groups", paths.binary(paths.CORE)])
    home.hand_over = hand_over
    home.start = start
    yield home
    shutil.rmtree(root, ignore_errors=True)


def reported(c, ev):
    events = first_events(c)
    said = [e for e in events if e["ev"] in ("fatal", "toast")]
    assert [e["ev"] for e in said] == [ev], events
    # A toast here is marked to stay on screen until the user closes it.
    assert said[0].get("stay") is (True if ev == "toast" else None), said[0]
    return said[0]["msg"], events[-1]


@pytest.mark.parametrize("case", ["no access to the folder", "no access to make it"])
def test_a_folder_out_of_reach_is_refused_with_a_reason(user, case):
    if case == "no access to the folder":
        folder = fill(user.data_dir, 0o000)
        user.hand_over()
        before = snapshot(folder)
    else:
        os.chmod(user.config, 0o500)
    c = user.start()
    msg, state = reported(c, "fatal")
    assert f"„{user.data_dir}“ hat dein Benutzer keinen Zugriff" in msg, msg
    assert msg.endswith("dann starte Velquin Drasso neu."), msg
    assert state["server"] is None
    c.stop()
    if case == "no access to the folder":
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0
        assert snapshot(folder) == before
    else:
        assert not os.path.exists(user.data_dir)


def test_a_read_only_folder_is_read_and_the_user_told_nothing_is_saved(user):
    folder = fill(user.data_dir, 0o500)
    user.hand_over()
    before = snapshot(folder)
    c = user.start()
    msg, state = reported(c, "toast")
    assert f"„{user.data_dir}“ ist schreibgeschützt" in msg, msg
    assert state["server"] == {"host": "192.0.2.7", "port": 443}
    # Commands still take effect for the run.
    c.cmd("mode", mode="bond")
    c.wait_new("state", lambda e: e["pmode"] == "bond")
    c.stop()
    assert snapshot(folder) == before

"""The master key of the key protection in the desktop's keyring: a real
gnome-keyring on a session bus of the test's own, and no bus at all. The
server key in config.json shows what the key protects: it is written
protected, and the share code shows it read back."""
import base64
import json
import os
import subprocess

import pytest

from harness.core import HANG, Core, run_core, wait_until

KEY, PIN = "5e" * 32, "c1" * 32
PASSWORD = b"login-password\n"


class Keyring:
    """dbus-daemon and gnome-keyring-daemon (secrets only), its login
    keyring in the test's home, unlocked with a password on stdin."""

    def __init__(self, home):
        self.home = home
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, text=True, env=home.env())
        self.address = self.bus.stdout.readline().strip()
        self.daemon = None
        self.start()

    def env(self, **extra):
        return self.home.env(DBUS_SESSION_BUS_ADDRESS=self.address, **extra)

    def gdbus(self, *args):
        return subprocess.run(["gdbus", "call", "--address", self.address] + list(args),
                              env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=HANG)

    def running(self):
        p = self.gdbus("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                       "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets")
        return p.stdout.strip() == "(true,)"

    def start(self):
        self.daemon = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=self.env())
        self.daemon.stdin.write(PASSWORD)
        self.daemon.stdin.close()
        wait_until(self.running, what="the keyring on the bus")

    def stop(self):
        self.daemon.terminate()
        self.daemon.wait()
        wait_until(lambda: not self.running(), what="the keyring gone")

    def lock(self):
        p = self.gdbus("--dest", "org.freedesktop.secrets", "--object-path",
                       "/org/freedesktop/secrets", "--method",
                       "org.freedesktop.Secret.Service.Lock",
                       "['/org/freedesktop/secrets/collection/login']")
        assert p.returncode == 0, p.stderr

    def close(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        self.bus.kill()
        self.bus.wait()


@pytest.fixture
def keyring(netns, home):
    k = Keyring(home)
    yield k
    for c in list(Core.live):
        c.kill()
    k.close()


def key_files(home):
    d = os.path.join(home.data, "velquin-drasso")
    return sorted(n for n in os.listdir(d) if n.startswith("protect.key")) if os.path.isdir(d) else []


def stored_key(home):
    with open(home.file("config.json")) as f:
        return json.load(f)["server"]["key"]


def shared_key(core):
    core.cmd("export")
    body = core.wait_new("code")["code"][4:]
    return json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))["k"]


def run(home, env):
    """A core that saves its configuration once (the mode command), then
    says what its key reads as and ends."""
    c = Core(home, env=env)
    c.wait("state")
    c.cmd("mode", mode="bond")
    c.wait_new("state", lambda e: e["pmode"] == "bond")
    c.cmd("mode", mode="main")
    c.wait_new("state", lambda e: e["pmode"] == "main")
    key = shared_key(c)
    c.cmd("quit")
    c.wait_exit()
    return key


def selftest_roundtrip(home, env):
    p = run_core(home, ["--selftest"], env=env)
    return json.loads(p.stdout)["secret_roundtrip"]


def test_master_key_moves_into_the_keyring_and_nothing_is_lost(keyring, home):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(home.file("config.json"), "w") as f:
        json.dump({"drasso": False, "mode": "main",
                   "server": {"host": "198.18.0.1", "port": 443, "key": KEY, "pin": PIN}}, f)
    no_bus = home.env()

    # No bus: the file key, as without a keyring.
    assert run(home, no_bus) == KEY
    assert key_files(home) == ["protect.key"]
    protected = stored_key(home)
    assert protected != KEY and KEY not in protected

    # A keyring answers: the key moves there, the file goes, the key reads.
    assert run(home, keyring.env()) == KEY
    assert key_files(home) == ["protect.key-moved"]
    assert selftest_roundtrip(home, keyring.env()) is True
    # Every save protects anew; from here on nothing can be read to do so.
    protected = stored_key(home)
    assert protected.startswith("dp1:")

    # Locked, then gone: the key reads as empty, the token too, and no save
    # overwrites what is stored.
    keyring.lock()
    for state, env in (("locked", keyring.env()), ("gone", no_bus)):
        assert run(home, env) == "", state
        assert stored_key(home) == protected, state
        assert selftest_roundtrip(home, env) is False, state
        assert key_files(home) == ["protect.key-moved"], state

    # Back, unlocked by the login: everything reads as before.
    keyring.stop()
    keyring.start()
    assert run(home, keyring.env()) == KEY
    assert selftest_roundtrip(home, keyring.env()) is True

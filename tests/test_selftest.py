"""The self-test run (--selftest): its report, and that a stored token and
the proxy setting are as they were afterwards, also when the run is killed
half-way."""
import json
import os
import signal
import subprocess
import time

import pytest

from harness import paths
from harness.core import Core, run_core
from harness.env import gget, gset
from harness.netbed import NetBed

KEYS = {"diag", "links", "links_err", "proxy_enable_err", "proxy_marker_before",
        "proxy_restored", "proxy_saved_marker", "proxy_value_set",
        "secret_encrypted_on_disk", "secret_roundtrip"}
TOKEN = os.urandom(70)  # the store's blob is opaque: only the bytes matter
AUTOSTART = "velquin-drasso-restore.desktop"


def setting(home):
    entry = os.path.join(home.config, "autostart", AUTOSTART)
    marker = home.file("proxy-saved.json")
    return {"mode": gget(home, "mode"), "url": gget(home, "autoconfig-url"),
            "marker": open(marker, "rb").read() if os.path.exists(marker) else None,
            "entry": open(entry).read() if os.path.exists(entry) else None}


def store_token(home):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    fd = os.open(home.file("hetzner.token"), os.O_WRONLY | os.O_CREAT, 0o600)
    os.write(fd, TOKEN)
    os.close(fd)


def token(home):
    path = home.file("hetzner.token")
    if not os.path.exists(path):
        return None
    assert os.stat(path).st_mode & 0o777 == 0o600
    return open(path, "rb").read()


def selftest(home):
    p = run_core(home, ["--selftest"])
    assert p.returncode == 0, p.stderr
    text = p.stdout.decode()
    report = json.loads(text)
    # The report indented by two, one line break; its own keys sorted (the
    # diagnostic rows keep their record order).
    canonical = json.dumps(report, indent=2, ensure_ascii=False) + "\n"
    assert text.replace("\\u003c", "<").replace("\\u003e", ">") == canonical
    assert list(report) == sorted(KEYS)
    return report


def leftovers(home):
    """The self-test's own files and half-written token files."""
    return sorted(n for n in os.listdir(home.data_dir)
                  if ".selftest" in n or n == "hetzner.token.tmp")


def test_report_in_the_bed(home):
    bed = NetBed()
    try:
        with bed.pc.entered():
            r = selftest(home)
    finally:
        bed.close()
    assert r["links_err"] == "<nil>"
    assert [(l["name"], l["kind"], l["label"], l["ip"]) for l in r["links"]] == [
        ("eth0", "lan", "LAN-Kabel", "10.77.1.2"), ("wlan0", "wlan", "WLAN", "10.77.2.2"),
        ("rndis0", "phone", "Handy (USB)", "10.77.3.2")]
    for l in r["links"]:
        assert list(l) == sorted(l)
        assert l["ctr_ok"] is True and l["desc"] == "veth" and l["index"] > 1
        assert isinstance(l["in"], int) and l["out"] > 0
    assert [d["name"] for d in r["diag"]] == ["eth0", "wlan0", "rndis0"]
    assert list(r["diag"][0]) == ["name", "port", "up", "running", "addrs", "used", "why"]
    # Nothing was switched and no token stored before.
    assert r["secret_roundtrip"] is True and r["secret_encrypted_on_disk"] is True
    assert r["proxy_marker_before"] is False and r["proxy_enable_err"] == "<nil>"
    assert r["proxy_saved_marker"] is True
    assert r["proxy_value_set"].startswith("http://127.0.0.1:52577/velquin-drasso.pac?t=")
    assert r["proxy_restored"] is True
    assert token(home) is None
    assert leftovers(home) == []
    assert setting(home) == {"mode": "'none'", "url": "''", "marker": None, "entry": None}


def test_no_links_and_a_stored_token_and_users_own_setting(netns, home):
    store_token(home)
    gset(home, "autoconfig-url", "'http://wpad.example/proxy.pac'")
    gset(home, "mode", "'auto'")
    before = setting(home)
    r = selftest(home)
    assert (r["links"], r["links_err"], r["diag"]) == (None, "<nil>", None)
    assert r["secret_roundtrip"] is True and r["secret_encrypted_on_disk"] is True
    assert token(home) == TOKEN
    # The user's own address is back, so the setting does not read as empty.
    assert r["proxy_marker_before"] is False and r["proxy_restored"] is False
    assert setting(home) == before
    assert leftovers(home) == []


def test_a_running_cores_switch_stays(netns, home):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(home.file("config.json"), "w") as f:
        json.dump({"drasso": True, "mode": "bond"}, f)
    core = Core(home)
    core.wait("state", lambda e: e["drasso"])
    switched = setting(home)
    assert switched["mode"] == "'auto'" and switched["marker"] and switched["entry"]
    r = selftest(home)
    assert r["proxy_marker_before"] is True
    assert r["proxy_value_set"].startswith("http://127.0.0.1:52577/")
    assert setting(home) == switched
    # The core still switches back what was there before it.
    core.cmd("quit")
    core.wait_exit()
    assert setting(home) == {"mode": "'none'", "url": "''", "marker": None, "entry": None}


def run_killed(home, when):
    """A self-test killed after `when` seconds, or as soon as `when` holds."""
    p = subprocess.Popen([paths.binary(paths.CORE), "--selftest"], env=home.env(),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if callable(when):
        end = time.monotonic() + 5
        while not when() and p.poll() is None and time.monotonic() < end:
            pass
    else:
        time.sleep(when)
    p.send_signal(signal.SIGKILL)
    p.wait()


def token_replaced(home):
    path = home.file("hetzner.token")
    try:
        with open(path, "rb") as f:
            return f.read() != TOKEN
    except OSError:
        return False


@pytest.mark.parametrize("with_token", [True, False])
def test_a_kill_loses_nothing(netns, home, with_token):
    """Killed anywhere in its run, the next start of the core puts the token
    and the setting back (here the restore run and a normal start)."""
    if with_token:
        store_token(home)
    gset(home, "autoconfig-url", "'http://wpad.example/proxy.pac'")
    gset(home, "mode", "'auto'")
    before = setting(home)
    t = time.monotonic()
    selftest(home)
    length = time.monotonic() - t
    # Killed while the test token is stored, and at points all through the run.
    stored = (lambda: token_replaced(home)) if with_token else (
        lambda: os.path.exists(home.file("hetzner.token")))
    delays = [stored] + [length * i / 10 for i in range(11)]
    for i, delay in enumerate(delays):
        run_killed(home, delay)
        if i == 0:
            # The test token is stored only for a moment; on a busy machine the
            # kill can land after the run has put everything back. Such a run
            # has missed the moment, not lost anything: try again.
            for _ in range(20):
                if token(home) != (TOKEN if with_token else None):
                    break
                run_killed(home, delay)
            assert token(home) != (TOKEN if with_token else None), "killed too late"
        if i % 2:
            assert run_core(home, ["--restore"]).returncode == 0
        else:
            core = Core(home)
            core.wait("state")
            core.cmd("quit")
            core.wait_exit()
        assert token(home) == (TOKEN if with_token else None), delay
        assert setting(home) == before, delay
        assert leftovers(home) == [], delay


@pytest.mark.parametrize("leftover,want", [
    ("backup", TOKEN),  # killed while the test token was stored
    ("none", None),     # the same, for a user without a token
])
@pytest.mark.parametrize("start", ["restore", "core", "selftest"])
def test_leftover_backup_is_put_back_at_the_next_start(netns, home, leftover, want, start):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(home.file("hetzner.token"), "wb") as f:
        f.write(b"test token blob")
    if leftover == "backup":
        with open(home.file("hetzner.token.selftest"), "wb") as f:
            f.write(TOKEN)
    else:
        open(home.file("hetzner.token.selftest-none"), "wb").close()
    if start == "restore":
        run_core(home, ["--restore"])
    elif start == "selftest":
        selftest(home)
    else:
        core = Core(home)
        core.wait("state")
        core.kill()
    assert token(home) == want
    assert leftovers(home) == []

"""The bonding engine on emulated links: tunnels per link, their loss and
return, a server change, a refused key, and the stats event."""
import json
import os
import secrets
import threading
import time

import pytest

import rawpeer
from harness.core import HANG, Core, states, wait_states
from harness.netbed import CLOUD_IP, NetBed
from harness.standin import Standin


@pytest.fixture
def bed(tmp_path):
    b = NetBed(links=(("eth0", 200, 200), ("wlan0", 200, 200), ("rndis0", 200, 200)))
    started = []
    b.started = started
    yield b
    for c in list(Core.live):
        c.kill()
    Core.live.clear()
    for s in started:
        s.stop()
    b.close()


def start_server(bed, tmp_path, key, name="server"):
    cert = rawpeer.make_cert(tmp_path, name)
    with bed.cloud.entered():
        s = Standin(tmp_path, cert, [key], listen=f"{CLOUD_IP}:0", name=name + ".json")
    bed.started.append(s)
    return s, cert


def write_config(home, server=None, drasso=True, mode="bond", off=None):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    cfg = {"drasso": drasso, "mode": mode, "off": off or {}}
    if server:
        cfg["server"] = server
    with open(home.file("config.json"), "w") as f:
        json.dump(cfg, f)


def core_env(home, bed, **extra):
    # The pings go to a listener of the bed in the cloud, never outside.
    return bed.core_env(home, **extra)


ALL_BONDED = {"eth0": "bonded", "wlan0": "bonded", "rndis0": "bonded"}


def test_tunnel_per_link_loss_and_return(bed, home, tmp_path):
    key = secrets.token_hex(32)
    server, cert = start_server(bed, tmp_path, key)
    write_config(home, {"host": CLOUD_IP, "port": server.port, "key": key, "pin": cert.pin})
    core = bed.start_core(home, env=core_env(home, bed))
    st = wait_states(core, ALL_BONDED)
    assert st["mode"] == "bonded"
    assert {r["name"]: r["label"] for r in st["links"]} == {
        "eth0": "LAN-Kabel", "wlan0": "WLAN", "rndis0": "Handy (USB)"}
    assert [r["name"] for r in st["links"]] == ["eth0", "wlan0", "rndis0"]
    # Pings arrive once the first set has run.
    core.wait("stats", lambda e: all(r["ping"] > 0 for r in e["links"]), timeout=HANG)

    # A link taken down leaves the list and loses its tunnel; back up, a new
    # runner dials it again.
    bed.link("wlan0").set_up(False)
    down = core.wait("stats", lambda e: "wlan0" not in states(e), timeout=HANG, after=core.mark())
    assert states(down) == {"eth0": "bonded", "rndis0": "bonded"}
    bed.link("wlan0").set_up(True)
    wait_states(core, ALL_BONDED, timeout=HANG)

    # Switched off by the user: "off", and its tunnel goes.
    core.cmd("link", name="rndis0", on=False)
    off = wait_states(core, {"rndis0": "off"})
    assert [r["on"] for r in off["links"] if r["name"] == "rndis0"] == [False]
    core.cmd("link", name="rndis0", on=True)
    wait_states(core, ALL_BONDED)

    # Mode "main": the primary carries connections directly, no tunnel.
    core.cmd("mode", mode="main")
    st = wait_states(core, {"eth0": "main", "wlan0": "bonded", "rndis0": "bonded"})
    assert st["mode"] == "main"

    # Feature off: every link ready, mode off.
    core.cmd("drasso", on=False)
    st = wait_states(core, {"eth0": "ready", "wlan0": "ready", "rndis0": "ready"})
    assert st["mode"] == "off"


def test_refused_key_shows_error(bed, home, tmp_path):
    server, cert = start_server(bed, tmp_path, secrets.token_hex(32))
    write_config(home, {"host": CLOUD_IP, "port": server.port, "key": secrets.token_hex(32),
                        "pin": cert.pin})
    core = bed.start_core(home, env=core_env(home, bed))
    core.wait("stats", lambda e: states(e).get("eth0") == "connecting", timeout=HANG)
    # Attempts at 0, 1 and 3 s: the third failure in a row shows the error.
    st = wait_states(core, {"eth0": "error", "wlan0": "error", "rndis0": "error"}, timeout=HANG)
    assert all(r["msg"] == "Server nicht erreichbar" for r in st["links"])
    assert st["mode"] == "spread"  # bond without a live tunnel


@pytest.mark.parametrize("mode,want", [
    ("bond", {"eth0": "spread", "wlan0": "spread", "rndis0": "spread"}),
    ("main", {"eth0": "main", "wlan0": "spread", "rndis0": "spread"}),
])
def test_without_a_server_links_spread(bed, home, mode, want):
    write_config(home, None, mode=mode)
    core = bed.start_core(home, env=core_env(home, bed))
    st = wait_states(core, want)
    assert st["mode"] == ("main" if mode == "main" else "spread")
    assert all("msg" not in r for r in st["links"])


def test_server_change_moves_the_tunnels(bed, home, tmp_path):
    key1, key2 = secrets.token_hex(32), secrets.token_hex(32)
    s1, c1 = start_server(bed, tmp_path, key1, "one")
    s2, c2 = start_server(bed, tmp_path, key2, "two")
    write_config(home, {"host": CLOUD_IP, "port": s1.port, "key": key1, "pin": c1.pin})
    core = bed.start_core(home, env=core_env(home, bed))
    wait_states(core, ALL_BONDED)
    # Another server through a share code: the session is reset and the
    # tunnels come up at the new one.
    import base64
    code = "VD1-" + base64.urlsafe_b64encode(json.dumps(
        {"h": CLOUD_IP, "p": s2.port, "k": key2, "c": c2.pin}).encode()).decode().rstrip("=")
    core.cmd("import", code=code)
    assert core.wait_new("import", timeout=HANG)["ok"] is True
    s1.stop()  # the old server is gone: only tunnels to the new one can be live
    time.sleep(1)
    wait_states(core, ALL_BONDED, timeout=HANG)


def test_stats_rates_follow_the_bytes(bed, home, tmp_path):
    core = bed.start_core(home, env=core_env(home, bed))
    web = bed.start_web()
    first = core.wait("stats")
    # No rate before the second sample. (Pings may already be there: on these
    # links a connect takes microseconds, less than building the event.)
    assert first["down"] == 0 and all(r["down"] == 0 for r in first["links"])
    assert all("share" not in r for r in first["links"])
    # Pull a steady stream over wlan0 only and compare with what the counters say.
    stop = threading.Event()

    def pull():
        while not stop.is_set():
            bed.pc.sh("curl", "-s", "--interface", "wlan0", "-o", "/dev/null",
                      f"http://{web}/bytes/20000000", check=False)
    t = threading.Thread(target=pull, daemon=True)
    t.start()
    try:
        time.sleep(3)
        samples = []
        m = core.mark()
        rx0 = bed.link("wlan0").counters()[0]
        t0 = time.monotonic()
        core.wait("stats", after=m)
        deadline = time.time() + 6
        while time.time() < deadline:
            time.sleep(0.2)
        rx1 = bed.link("wlan0").counters()[0]
        t1 = time.monotonic()
        events = core.since(m, "stats")
        for e in events:
            row = next(r for r in e["links"] if r["name"] == "wlan0")
            samples.append(row["down"])
            assert 0.99 < sum(r.get("share", 0) for r in e["links"]) < 1.01
        measured = (rx1 - rx0) * 8 / (t1 - t0)
        avg = sum(samples[1:]) / len(samples[1:])
        assert abs(avg - measured) / measured < 0.15, (avg, measured)
        assert all(r["state"] == "ready" for r in events[-1]["links"])
        assert events[-1]["mode"] == "off"
    finally:
        stop.set()
        t.join(30)

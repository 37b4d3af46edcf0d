"""Bonding end to end, the way a user works with it: the real core in the
"pc" of the bed of emulated links, joined to the stand-in server with a
share code, and curl sending its transfers through the local proxy. The
interface counters of the bed say which links carried them."""
import secrets
import subprocess

import pytest

from harness.bedcurl import Download, curl_cmd, curl_env, download, upload, via
from harness.core import HANG, Core, states, wait_states
from harness.netbed import NetBed

MB = 1_000_000
ALL_BONDED = {"eth0": "bonded", "wlan0": "bonded", "rndis0": "bonded"}


@pytest.fixture
def bed(tmp_path):
    with NetBed() as b:
        b.web = b.start_web()
        b.server = b.start_server(tmp_path, secrets.token_hex(32))
        yield b
    Core.live.clear()


# The tunnels' pings, PONGs and ACKs, and the core's link pings, over a few
# seconds: far below any transfer of the tests.
IDLE = 1 * MB


def received(bed, core, n, seed):
    """Downloads pattern(n, seed) through the proxy; the bytes each link
    received meanwhile."""
    before = {l.name: l.counters()[0] for l in bed.links}
    download(bed, core, n, seed)
    return {l.name: l.counters()[0] - before[l.name] for l in bed.links}


def assert_alone(rx, name, n):
    """The link carried the n bytes, the others nothing beyond idle traffic."""
    assert rx[name] > n, rx
    assert all(v < IDLE for k, v in rx.items() if k != name), rx


@pytest.mark.parametrize("how", ["http", "socks5"])
def test_bond_carries_transfers_over_all_links(bed, home, tmp_path, how):
    core = bed.start_joined_core(home, bed.server, mode="bond")
    assert wait_states(core, ALL_BONDED)["mode"] == "bonded"

    m = core.mark()
    download(bed, core, 20 * MB, 1, how)
    downs = core.since(m, "stats")
    m = core.mark()
    upload(bed, core, tmp_path, 20 * MB, 2, how)
    ups = core.since(m, "stats")

    # Every link carried its part, as the stats events report it: in the
    # busiest second each one ran at a good part of its shaped rate.
    for link in bed.links:
        down = max(r["down"] for e in downs for r in e["links"] if r["name"] == link.name)
        up = max(r["up"] for e in ups for r in e["links"] if r["name"] == link.name)
        assert down > 0.3 * link.down * MB, (link.name, down)
        assert up > 0.3 * link.up * MB, (link.name, up)


def eth0_down(ev):
    return next(r["down"] for r in ev["links"] if r["name"] == "eth0")


def test_main_mode_primary_then_the_others(bed, home):
    core = bed.start_joined_core(home, bed.server, mode="main", tested=True)
    st = wait_states(core, {"eth0": "main", "wlan0": "bonded", "rndis0": "bonded"})
    assert st["mode"] == "main"

    # One connection while the primary is not busy: the primary carries it.
    assert_alone(received(bed, core, 10 * MB, 3), "eth0", 10 * MB)

    # A long download keeps the primary busy (above three quarters of its
    # tested rate); the next connections must leave it alone. The rates are
    # sampled once a second: the primary must have been seen at rest first.
    core.wait("stats", lambda e: eth0_down(e) < 0.1 * 50 * MB, timeout=HANG, after=core.mark())
    hog = subprocess.Popen(curl_cmd(bed, *via(core, "http"), "-o", "/dev/null",
                                    f"http://{bed.web}/bytes/{1000 * MB}"),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=curl_env())
    try:
        core.wait("stats", lambda e: eth0_down(e) > 0.8 * 50 * MB, timeout=HANG,
                  after=core.mark())

        # With the tunnels up: through the multiplexer, over both of them.
        rx = received(bed, core, 10 * MB, 4)
        assert rx["wlan0"] + rx["rndis0"] > 10 * MB, rx
        assert rx["wlan0"] > 2 * MB and rx["rndis0"] > 2 * MB, rx

        # Without a live tunnel (the server is gone): directly over one of
        # the other links, chosen by weight.
        bed.server.stop()
        core.wait("stats", lambda e: states(e)["eth0"] == "main" and all(
            states(e)[n] in ("connecting", "error") for n in ("wlan0", "rndis0")),
            timeout=HANG, after=core.mark())
        assert hog.poll() is None, "the busy download ended early"
        rx = received(bed, core, 5 * MB, 5)
        carried = sorted(n for n in ("wlan0", "rndis0") if rx[n] > 5 * MB)
        idle = sorted(n for n in ("wlan0", "rndis0") if rx[n] < IDLE)
        assert len(carried) == 1 and len(idle) == 1, rx
    finally:
        hog.kill()
        hog.wait(10)


def test_link_lost_mid_download(bed, home, tmp_path):
    core = bed.start_joined_core(home, bed.server, mode="bond")
    wait_states(core, ALL_BONDED)
    with Download(bed, core, 40 * MB, 6, tmp_path) as dl:
        dl.wait_size(8 * MB)
        # The fastest link goes away under the download, and comes back.
        eth0 = bed.link("eth0")
        eth0.set_up(False)
        gone = core.wait("stats", lambda e: "eth0" not in states(e), timeout=HANG,
                         after=core.mark())
        assert states(gone) == {"wlan0": "bonded", "rndis0": "bonded"}
        assert dl.running(), "the download ended before the link came back"
        eth0.set_up(True)
        dl.finish()
    # The link's tunnel is back and carries its part again.
    wait_states(core, ALL_BONDED)
    assert received(bed, core, 10 * MB, 7)["eth0"] > 2 * MB


def test_feature_off_goes_direct(bed, home):
    core = bed.start_joined_core(home, bed.server, mode="bond", drasso=False)
    st = wait_states(core, {"eth0": "ready", "wlan0": "ready", "rndis0": "ready"})
    assert st["mode"] == "off"

    # The system's own route: the default route with the lowest metric.
    assert_alone(received(bed, core, 10 * MB, 8), "eth0", 10 * MB)
    # And no tunnel at all to the server.
    conns = bed.pc.sh("ss", "-Htn", "state", "established",
                      "dst", f"{bed.server.host}:{bed.server.port}").stdout
    assert conns.strip() == ""

"""Bonding on links as they really are: a cable, a Wi-Fi and a phone with
round trips of 10, 40 and 120 ms, loss on the phone, loss-based congestion
control, a link cut silently under a download, a flapping link, a round trip
that jumps. The real core in the bed's pc, joined with a share code, curl
through the local proxy; the interface counters say which links carried a
transfer. One bed per congestion control serves the whole module."""
import secrets
import time

import pytest

from harness.bedcurl import Download, download
from harness.core import Core
from harness.env import Home
from harness.netbed import REAL_LINKS, NetBed

MB = 1_000_000
NAMES = [l[0] for l in REAL_LINKS]
ALL_BONDED = {n: "bonded" for n in NAMES}
SLOW = "rndis0"  # the phone: the longest round trip, and the loss


def states(ev):
    return {r["name"]: r["state"] for r in ev["links"]}


def wait_bonded(core, timeout=30):
    core.wait("stats", lambda e: all(states(e).get(k) == v for k, v in ALL_BONDED.items()),
              timeout=timeout, after=core.mark())


def make_bed(tmp, cc):
    bed = NetBed(links=REAL_LINKS, cc=cc)
    try:
        bed.web = bed.start_web()
        bed.server = bed.start_server(tmp, secrets.token_hex(32))
        # A fresh last speed test keeps the automatic tester off the links.
        bed.core = bed.start_joined_core(Home(tmp), bed.server, mode="bond", tested=True)
        wait_bonded(bed.core)
    except BaseException:
        bed.close()
        raise
    return bed


@pytest.fixture(scope="module")
def beds(tmp_path_factory):
    made = {}

    def get(cc):
        if cc not in made:
            made[cc] = make_bed(tmp_path_factory.mktemp(cc or "default"), cc)
        bed = made[cc]
        for l in bed.links:
            l.cut(False)
            l.set_delay(l0_delay(l.name))
            l.set_loss(0)
        wait_bonded(bed.core)
        return bed
    yield get
    for bed in made.values():
        bed.close()
    Core.live.clear()


def l0_delay(name):
    return next(l[3] for l in REAL_LINKS if l[0] == name)


def received(bed):
    return {l.name: l.counters()[0] for l in bed.links}


def downloads(bed, conns, n, seed, tmp_path):
    """conns downloads of n bytes at once, each checked; the bytes each link
    received meanwhile."""
    before = received(bed)
    dls = [Download(bed, bed.core, n, seed * 100 + i, tmp_path) for i in range(conns)]
    try:
        for dl in dls:
            dl.finish(120)
    finally:
        for dl in dls:
            dl.__exit__()
    after = received(bed)
    return {k: after[k] - before[k] for k in before}


# (congestion control, loss on the phone in percent, connections). Under a
# loss-based control a lossy 120 ms link carries a few Mbit/s at most, far
# from its share, so only the other links are held to theirs there.
CASES = [
    (None, 0.0, 1), (None, 0.0, 8), (None, 1.0, 1), (None, 1.0, 8),
    ("reno", 1.0, 1), ("reno", 1.0, 8),
]


@pytest.mark.parametrize("cc,loss,conns", CASES,
                         ids=[f"{cc or 'default'}-loss{loss:g}-{c}conn" for cc, loss, c in CASES])
def test_every_link_carries_its_share(beds, tmp_path, cc, loss, conns):
    bed = beds(cc)
    bed.link(SLOW).set_loss(loss)
    n = 24 * MB
    rx = downloads(bed, conns, n // conns, int(loss * 10) + conns, tmp_path)
    total = sum(l.down for l in bed.links)
    for l in bed.links:
        if cc and l.name == SLOW and loss:
            continue
        # The lossy phone's part moves with how late the delay lines run on
        # a loaded machine (the taking rule goes by the round trips it
        # measures): it is held to a tenth of its share, far above the few
        # kilobytes a link left out carries in PINGs.
        part = 0.1 if l.name == SLOW and loss else 0.3
        assert rx[l.name] > part * n * l.down / total, (l.name, rx)


def test_fastest_link_cut_mid_download_and_mended(beds, tmp_path):
    bed = beds(None)
    eth0 = bed.link("eth0")
    with Download(bed, bed.core, 60 * MB, 31, tmp_path) as dl:
        dl.wait_size(10 * MB)
        # Silently: the device stays up, nothing gets through either way.
        eth0.cut(True)
        cut_at = dl.size()
        time.sleep(3)
        during = dl.size() - cut_at
        eth0.cut(False)
        mended_rx = eth0.counters()[0]
        dl.finish()
    # The other links carried on while eth0 was cut (they can do about
    # 18 MB in those 3 s) ...
    assert during > 4 * MB, during
    # ... and eth0 carried again once mended, within the same download.
    assert eth0.counters()[0] - mended_rx > 2 * MB
    stats = eth0.line_stats()
    assert stats["down_cut"] > 0 and stats["up_cut"] > 0


def test_flapping_link_during_a_long_download(beds, tmp_path):
    bed = beds(None)
    eth0 = bed.link("eth0")
    with Download(bed, bed.core, 60 * MB, 32, tmp_path) as dl:
        dl.wait_size(2 * MB)
        eth0.flap(1.0, 1.5)
        try:
            dl.finish(90)
        finally:
            eth0.flap(0, 0)
    # Whatever the flapping did, the bond is whole again afterwards.
    wait_bonded(bed.core)
    download(bed, bed.core, 2 * MB, 33)


def test_round_trip_jumps_mid_transfer(beds, tmp_path):
    # Bufferbloat on the Wi-Fi: its round trip goes from 40 to 400 ms while
    # a download runs over all links.
    bed = beds(None)
    n, done = 40 * MB, 8 * MB
    with Download(bed, bed.core, n, 34, tmp_path) as dl:
        dl.wait_size(done)
        bed.link("wlan0").set_delay(200)
        jumped = received(bed)
        dl.finish(90)
    after = received(bed)
    # The links that kept their round trip carried the bulk of the rest.
    rest = {k: after[k] - jumped[k] for k in after}
    assert rest["eth0"] > 0.3 * (n - done), rest
    # And new connections still run over the bond.
    download(bed, bed.core, 2 * MB, 35)

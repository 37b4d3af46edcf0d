"""The adapter diagnostics end to end: links built in the core's own network
namespace, far ends in a second one, and the core's "diag" event compared with
what was built."""
import fcntl
import json
import os
import struct

import pytest

from harness.core import Core
from harness.netns import Netns, run

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_TAP, IFF_NO_PI = 0x0001, 0x0002, 0x1000

VIRTUAL = "virtueller Adapter (VPN/VM) – wird nicht gebündelt"


@pytest.fixture
def peer(netns):
    """The far side of the test's veth pairs."""
    ns = Netns()
    try:
        yield ns
    finally:
        ns.close()


def sh(*cmd):
    run(list(cmd))


def veth(peer, name, index, net=None, up=True, peer_up=True):
    far = f"p{index}"
    sh("ip", "link", "add", name, "index", str(index), "type", "veth",
       "peer", "name", far, "netns", peer.name)
    if net:
        sh("ip", "addr", "add", f"{net}.2/24", "dev", name)
        peer.sh("ip", "addr", "add", f"{net}.1/24", "dev", far)
    if peer_up:
        peer.sh("ip", "link", "set", far, "up")
    if up:
        sh("ip", "link", "set", name, "up")


def attach_tun(name, tap):
    """Opens a tun/tap device in the current namespace; it runs while open."""
    fd = os.open("/dev/net/tun", os.O_RDWR)
    flags = (IFF_TAP if tap else IFF_TUN) | IFF_NO_PI
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), flags))
    return fd


def indexes():
    return {l["ifname"]: l["ifindex"] for l in json.loads(run(["ip", "-j", "link"]).stdout)}


def diag(core):
    core.cmd("diag")
    return core.wait_new("diag")["ifaces"]


def row(name, port, up, addrs, why):
    return {"name": name, "port": port, "up": up, "running": up, "addrs": addrs,
            "used": why == "verwendet", "why": why}


def test_diag_rows_match_built_links(netns, peer, home):
    veth(peer, "eth1", 100, "10.1.0")
    sh("ip", "route", "add", "default", "via", "10.1.0.1", "dev", "eth1")
    veth(peer, "wlan0", 101, "10.2.0")
    sh("ip", "route", "add", "default", "via", "10.2.0.1", "dev", "wlan0", "table", "200")
    veth(peer, "rndis0", 102)
    sh("ip", "addr", "add", "169.254.7.7/16", "dev", "rndis0")
    sh("ip", "route", "add", "default", "dev", "rndis0", "table", "201")
    veth(peer, "eth3", 103, "10.4.0")
    veth(peer, "eth4", 104, "10.5.0", up=False)
    veth(peer, "eth5", 105, "10.6.0", peer_up=False)
    fds = [attach_tun("tun0", False), attach_tun("tap0", True)]
    try:
        for d, net, table in (("tun0", "10.7.0", "202"), ("tap0", "10.8.0", "203")):
            sh("ip", "link", "set", d, "up")
            sh("ip", "addr", "add", f"{net}.2/24", "dev", d)
            sh("ip", "route", "add", "default", "dev", d, "table", table)
        core = Core(home)
        core.wait("state")
        got = diag(core)
        idx = indexes()
    finally:
        for fd in fds:
            os.close(fd)

    want = {
        "eth1": row("eth1", "veth", True, ["10.1.0.2"], "verwendet"),
        "wlan0": row("wlan0", "veth", True, ["10.2.0.2"], "verwendet"),
        "rndis0": row("rndis0", "veth", True, ["169.254.7.7"], "keine IPv4-Adresse"),
        "eth3": row("eth3", "veth", True, ["10.4.0.2"], "kein Internet-Zugang (kein Gateway)"),
        "eth4": row("eth4", "veth", False, ["10.5.0.2"], "nicht verbunden"),
        "eth5": row("eth5", "veth", False, ["10.6.0.2"], "nicht verbunden"),
        "tun0": row("tun0", "tun", True, ["10.7.0.2"], "nicht verwendet"),
        "tap0": row("tap0", "tun tap device", True, ["10.8.0.2"], VIRTUAL),
    }
    order = sorted(want, key=lambda n: idx[n])
    assert [r["name"] for r in got] == order  # adapter order, loopback left out
    for r in got:
        assert list(r) == ["name", "port", "up", "running", "addrs", "used", "why"]
        assert r == want[r["name"]]


def test_diag_without_adapters_is_null(netns, home):
    core = Core(home)
    core.wait("state")
    assert diag(core) is None


def test_test_links_mark_the_adapter_at_their_index(netns, peer, home):
    # A test link gets index 100 + its position; the adapter there is "used"
    # even though it would make no link itself.
    veth(peer, "eth1", 101, up=False)
    core = Core(home, env=home.env(VD_TEST_LINKS="skipped,x=10.0.0.1"))
    core.wait("state")
    assert diag(core) == [row("eth1", "veth", False, None, "verwendet")]

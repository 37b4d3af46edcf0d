"""The remote server program faces the whole internet, and every PC with the
share code holds its key: a key holder reaches nothing of the machine itself
(its loopback, its own addresses, the link-local network where the cloud's
metadata service lives), streams that are never read cannot fill its memory,
and once it listens it no longer runs as root.

The program as it is shipped (velquin-drasso-server, not the test build),
driven by the independent raw peer, in a namespace of the test's own."""
import os
import pwd
import secrets
import shutil
import socket
import tempfile
import threading
import time

import pytest

import rawpeer
from rawpeer import DATA, FLAG_OPEN, PING, PONG, RST, WINDOW
from harness import paths
from harness.core import HANG
from harness.netns import Netns, run
from harness.standin import Standin
from test_mux_standin import Collector, Sent

KEY = "6d" * 32
# The program takes no port 0; the namespace is the test's alone.
LISTEN = "127.0.0.1:4443"
OWN_IP = "198.51.100.7"           # an address of this machine's own
FAR_HERE, FAR_IP = "198.18.9.1", "198.18.9.2"  # a host behind a link


@pytest.fixture
def cert(tmp_path):
    return rawpeer.make_cert(tmp_path, "srv")


def start(tmp_path, cert, **kw):
    srv = Standin(tmp_path, cert, [KEY], listen=LISTEN, command=[paths.binary(paths.SERVER)], **kw)
    srv.cert = cert
    return srv


def tunnel(srv, sid):
    t = rawpeer.connect(srv.addr, pin=srv.cert.pin)
    t.send_hello(bytes.fromhex(KEY), sid, b"test")
    assert t.read_reply() in (0, 1)
    return t


class Listeners:
    """Dual-stack listeners on every address of the namespace at the given
    ports; counts what they accept."""

    def __init__(self, ports):
        self.socks = []
        for port in ports:
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("::", port))
            s.listen(64)
            s.setblocking(False)
            self.socks.append(s)

    def accepted(self):
        n = 0
        for s in self.socks:
            while True:
                try:
                    c, _ = s.accept()
                except BlockingIOError:
                    break
                c.close()
                n += 1
        return n


@pytest.fixture
def far(netns):
    """A host behind a veth link, at FAR_IP: a target the program may reach."""
    ns = Netns()
    try:
        run(["ip", "link", "add", "vfar0", "type", "veth", "peer", "name", "vfar1",
             "netns", ns.name])
        run(["ip", "addr", "add", f"{FAR_HERE}/24", "dev", "vfar0"])
        run(["ip", "link", "set", "vfar0", "up"])
        ns.sh("ip", "addr", "add", f"{FAR_IP}/24", "dev", "vfar1")
        ns.sh("ip", "link", "set", "vfar1", "up")
        yield ns
    finally:
        ns.close()


def test_targets_on_the_machine_itself_are_reset_and_never_connected(netns, far, tmp_path, cert):
    # The cloud's metadata address, here on this namespace's own loopback,
    # and an address of the machine's own on an interface.
    run(["ip", "addr", "add", "169.254.169.254/32", "dev", "lo"])
    run(["ip", "link", "add", "vown0", "type", "veth", "peer", "name", "vown1"])
    run(["ip", "addr", "add", f"{OWN_IP}/24", "dev", "vown0"])
    run(["ip", "addr", "add", "fe80::1/64", "dev", "vown0", "nodad"])
    run(["ip", "link", "set", "vown0", "up"])
    run(["ip", "link", "set", "vown1", "up"])
    port = 4480
    here = Listeners([port, 80])
    with far.entered():
        there = Listeners([port])
    srv = start(tmp_path, cert)
    try:
        refused = [
            f"127.0.0.1:{port}", f"127.8.9.10:{port}", f"[::1]:{port}",
            f"[::ffff:127.0.0.1]:{port}", f"localhost:{port}", f"127.1:{port}",
            f"0.0.0.0:{port}", f"[::]:{port}", "169.254.169.254:80",
            f"[::ffff:169.254.169.254]:{port}", f"{OWN_IP}:{port}", f"{FAR_HERE}:{port}",
            f"[fe80::1]:{port}", f"224.0.0.1:{port}", f"[ff02::1]:{port}",
            f"255.255.255.255:{port}",
        ]
        t = tunnel(srv, secrets.token_bytes(16))
        col = Collector(t)
        s = Sent(t)
        ids = {}
        for i, target in enumerate(refused):
            ids[target] = 2 * i + 1
            s.data(2 * i + 1, 0, target.encode(), FLAG_OPEN)
        # The control: the same program relays to a host that is not its own.
        allowed = 2 * len(refused) + 1
        s.data(allowed, 0, f"{FAR_IP}:{port}".encode(), FLAG_OPEN)

        reset = lambda: {f.stream for _, f in col.of(RST)}
        assert col.wait(lambda: set(ids.values()) <= reset(), HANG), \
            [tg for tg, i in ids.items() if i not in reset()]
        assert col.wait(lambda: there.accepted() == 1, HANG), "the far host got no connection"
        assert here.accepted() == 0
        assert allowed not in reset()
    finally:
        log = srv.stop()
    assert KEY not in log


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return fields


def rss_kib(pid):
    return int(status(pid)["VmRSS"].split()[0])


def test_streams_that_are_never_read_hold_little_and_the_rest_go_on(netns, tmp_path, cert):
    srv = start(tmp_path, cert)
    try:
        pid = srv.proc.pid
        sid = secrets.token_bytes(16)
        # A tunnel that answers PINGs and nothing else: no ACK, no WINDOW,
        # so what the server sends piles up in front of it.
        a = tunnel(srv, sid)
        stop = threading.Event()

        def answer_pings():
            while not stop.is_set():
                try:
                    f = a.read_frame(timeout=3600)
                except Exception:
                    return
                if f.type == PING:
                    a.send_frame(PONG, num=f.num)
        threading.Thread(target=answer_pings, daemon=True).start()

        base_rss, base_threads = rss_kib(pid), status(pid)["Threads"]
        n = 200
        s = Sent(a)
        for i in range(n):
            s.data(2 * i + 1, 0, b"velquin:down", FLAG_OPEN)
        # Each would take its 4 MiB window, 800 MiB in all; the session
        # holds at most its bound. Watched until it has stopped growing.
        peak, still, deadline = 0, 0, time.monotonic() + 60
        while still < 20 and time.monotonic() < deadline:
            grown = rss_kib(pid) - base_rss
            still = still + 1 if grown <= peak + 256 else 0
            peak = max(peak, grown)
            time.sleep(0.1)
        assert peak < 64 * 1024, f"RSS grew by {peak // 1024} MiB"
        assert status(pid)["Threads"] == base_threads

        # The session's other streams still carry data, both ways, over a
        # second tunnel that does acknowledge.
        b = tunnel(srv, sid)
        col = Collector(b)
        sb = Sent(b)
        down, up = 2 * n + 1, 2 * n + 3
        sb.data(down, 0, b"velquin:down", FLAG_OPEN)
        sb.data(up, 0, b"velquin:up", FLAG_OPEN)
        sb.data(up, 1, b"x" * 10_000)
        got = lambda: sum(len(f.data) for _, f in col.of(DATA, down))
        assert col.wait(lambda: got() >= 64 * 1024, HANG), f"only {got()} bytes on the new stream"
        assert col.wait(lambda: any(f.num == 10_000 for _, f in col.of(WINDOW, up)), HANG)
        stop.set()
        b.abort()
        a.abort()
    finally:
        srv.stop()


def test_root_is_given_up_once_listening_and_a_user_runs_as_before(netns, tmp_path, cert):
    srv = start(tmp_path, cert)
    try:
        st = status(srv.proc.pid)
        assert os.getuid() == 0, "started as root"
        assert all(int(x) != 0 for x in st["Uid"].split()), st["Uid"]
        assert all(int(x) != 0 for x in st["Gid"].split()), st["Gid"]
        assert st["Groups"] == ""
        assert st["NoNewPrivs"] == "1"
        tunnel(srv, secrets.token_bytes(16)).close()
    finally:
        srv.stop()

    # An ordinary user on a high port: as before. The configuration is the
    # user's own, in a folder the user can reach.
    nobody = pwd.getpwnam("nobody")
    user_dir = tempfile.mkdtemp(prefix="vd-user-")
    try:
        os.chown(user_dir, nobody.pw_uid, nobody.pw_gid)
        conf = os.path.join(user_dir, "server.json")
        os.close(os.open(conf, os.O_WRONLY | os.O_CREAT, 0o600))
        os.chown(conf, nobody.pw_uid, nobody.pw_gid)
        as_user = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}",
                   "--clear-groups"]
        srv = Standin(user_dir, cert, [KEY], listen="127.0.0.1:4444",
                      command=as_user + [paths.binary(paths.SERVER)])
        srv.cert = cert
        try:
            assert status(srv.proc.pid)["Uid"].split() == [str(nobody.pw_uid)] * 4
            t = tunnel(srv, secrets.token_bytes(16))
            t.send_frame(PING, num=7)
            t.expect_frame(PONG, num=7)
            t.close()
        finally:
            srv.stop()
    finally:
        shutil.rmtree(user_dir, ignore_errors=True)

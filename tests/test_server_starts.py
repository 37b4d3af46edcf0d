"""The remote server program before and at the hello: connections that never
get there are held to the caps (the oldest closed first, per source and in
all) and cost no thread, while a key holder still joins and a joined tunnel
stays; bytes that come with the hello are handled at once."""
import os
import secrets
import socket
import ssl

import pytest

import rawpeer
from rawpeer import PING, PONG, WINDOW
from harness.core import wait_until
from harness.standin import Standin

KEY = "5e" * 32
SILENT, STARTED, PER_SOURCE = 6, 2, 3


def sockets(pid):
    """The sockets the process holds (the listener among them)."""
    fds = f"/proc/{pid}/fd"
    return sum(os.readlink(f"{fds}/{fd}").startswith("socket:") for fd in os.listdir(fds))


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def closed(s):
    """The server has closed it (an end or a reset); never waits."""
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def half_handshake(srv, source):
    """A connection that sends the first half of a ClientHello and stalls."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    obj = ctx.wrap_bio(inc, out, server_hostname="velquin-drasso")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    hello = out.read()
    s = socket.create_connection((srv.host, srv.port), source_address=(source, 0))
    s.sendall(hello[:len(hello) // 2])
    return s


@pytest.fixture
def srv(netns, tmp_path):
    cert = rawpeer.make_cert(tmp_path, "srv")
    s = Standin(tmp_path, cert, [KEY], start_caps=(SILENT, STARTED, PER_SOURCE))
    s.cert = cert
    yield s
    s.stop()


def join(srv):
    t = rawpeer.connect(srv.addr, pin=srv.cert.pin)
    t.send_hello(bytes.fromhex(KEY), secrets.token_bytes(16), b"test")
    assert t.read_reply() == 1
    return t


def pinged(t, num):
    t.send_frame(PING, num=num)
    t.expect_frame(PONG, skip=(WINDOW,), num=num)


def test_a_flood_before_the_hello_is_held_to_the_caps_and_a_key_holder_joins(srv):
    pid = srv.proc.pid
    # Every loop has had a start to run: their threads are there.
    for _ in range(8):
        socket.create_connection((srv.host, srv.port)).close()
    wait_until(lambda: sockets(pid) == 1, what="the first ones closed")
    t = join(srv)
    joined = [t]
    base_threads = threads(pid)

    def held(conns):
        return [not closed(s) for s in conns]

    def silent(source):
        return socket.create_connection((srv.host, srv.port), source_address=(source, 0))

    def check(conns, want, what):
        wait_until(lambda: held(conns) == want, what=what)
        assert sockets(pid) <= 1 + SILENT + STARTED + len(joined)
        assert threads(pid) == base_threads
        # The joined tunnel goes on, and a new key holder still gets in.
        pinged(t, 100 + len(joined))
        joined.append(join(srv))
        pinged(joined[-1], 200 + len(joined))

    # Connections that send nothing push out only their like, the oldest
    # first (of one source at its cap, else of all): one whose handshake is
    # under way stays.
    keeper = half_handshake(srv, "127.0.0.9")
    flood = [silent("127.0.0.2") for _ in range(6)]
    check(flood, [False] * 3 + [True] * 3, "the cap of one source")
    flood += [silent(f"127.0.0.{3 + i % 4}") for i in range(8)]
    check(flood, [False] * 8 + [True] * SILENT, "the silent ones' cap")
    assert not closed(keeper)
    # Above the cap of those under way, the oldest of them goes.
    stalled = [half_handshake(srv, f"127.0.0.1{i}") for i in range(STARTED + 1)]
    check([keeper] + stalled, [False, False] + [True] * STARTED, "the cap of those under way")
    assert "failed starts:" in srv.stderr_text()
    assert srv.stderr_text().count("\n") < 5, srv.stderr_text()
    for s in [keeper] + stalled + flood:
        s.close()


# What comes in the same write as the hello is read at once: its answer
# (or the end of a tunnel that sent a bad frame) comes before the server's
# first PING, which comes a second after the tunnel started.
@pytest.mark.parametrize("after,want", [
    (rawpeer.encode_frame(PING, num=77), "pong"),
    (bytes([9]) + bytes(15), "end"),
], ids=["ping", "bad frame"])
def test_bytes_that_come_with_the_hello_are_handled_at_once(srv, after, want):
    t = rawpeer.connect(srv.addr, pin=srv.cert.pin)
    t.send_raw(rawpeer.encode_hello(bytes.fromhex(KEY), secrets.token_bytes(16), b"x") + after)
    assert t.read_reply() == 1
    if want == "pong":
        t.expect_frame(PONG, answer_pings=False, skip=(WINDOW,), num=77)
    else:
        t.expect_eof()  # and nothing before it, no PING either

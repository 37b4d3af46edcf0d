"""The server program's multiplexer, driven frame by frame by the independent
raw peer as the client: one session across tunnels, reordering and
duplicates, acknowledgements per tunnel, windows, resets, its own
retransmission when a tunnel dies, and the stream targets."""
import secrets
import socket
import struct
import threading
import time

import pytest

import rawpeer
from rawpeer import ACK, DATA, FLAG_DATA, FLAG_FIN, FLAG_OPEN, PING, PONG, RST, WINDOW
from harness.core import HANG
from harness.sockio import recv_all
from harness.standin import Standin

KEY = "5e" * 32


@pytest.fixture
def cert(tmp_path):
    return rawpeer.make_cert(tmp_path, "srv")


@pytest.fixture
def srv(netns, tmp_path, cert):
    s = Standin(tmp_path, cert, [KEY])
    s.cert = cert
    yield s
    log = s.stop()
    assert KEY not in log


def tunnel(srv, sid, want_reply=None):
    t = rawpeer.connect(srv.addr, pin=srv.cert.pin)
    t.send_hello(bytes.fromhex(KEY), sid, b"test")
    reply = t.read_reply()
    if want_reply is not None:
        assert reply == want_reply
    return t


class Sent:
    """Counts the DATA wire bytes sent on one tunnel."""

    def __init__(self, t):
        self.t = t
        self.total = 0

    def data(self, stream, seq, data=b"", flag=FLAG_DATA):
        self.t.send_frame(DATA, flag=flag, stream=stream, num=seq, data=data)
        self.total += 16 + len(data)


class Collector:
    """The frames of both tunnels, read in the background; DATA acknowledged."""

    def __init__(self, *tunnels, ack=True):
        self.lock = threading.Lock()
        self.frames = []  # (tunnel index, frame)
        for i, t in enumerate(tunnels):
            t.start_pump(answer_pings=True, auto_ack=ack)
            threading.Thread(target=self._drain, args=(i, t), daemon=True).start()

    def _drain(self, i, t):
        while True:
            try:
                f = t.next_frame(timeout=3600)
            except TimeoutError:
                continue
            if f is None:
                return
            with self.lock:
                self.frames.append((i, f))

    def of(self, type, stream=None):
        with self.lock:
            return [(i, f) for i, f in self.frames
                    if f.type == type and (stream is None or f.stream == stream)]

    def stream_bytes(self, stream):
        """The stream's data in sequence order, each number once; and whether
        its FIN came."""
        seen = {}
        for _, f in self.of(DATA, stream):
            seen.setdefault(f.num, f)
        out, fin, n = b"", False, 0
        while n in seen:
            f = seen[n]
            if f.flag == FLAG_FIN:
                fin = True
            elif f.flag == FLAG_DATA:
                out += f.data
            n += 1
        return out, fin

    def wait(self, cond, timeout=HANG):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return True
            time.sleep(0.02)
        return cond()


class EchoServer:
    """A TCP server that sends back what it gets and closes at its end."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        while True:
            b = c.recv(65536)
            if not b:
                break
            c.sendall(b)
        c.close()


def test_one_session_over_two_tunnels_reorders_and_drops_duplicates(srv):
    echo = EchoServer()
    sid = secrets.token_bytes(16)
    a, b = tunnel(srv, sid, 1), tunnel(srv, sid, 0)
    sa, sb = Sent(a), Sent(b)
    payload = secrets.token_bytes(100_000)
    pieces = [payload[i:i + 9000] for i in range(0, len(payload), 9000)]
    # The data overtakes its OPEN; odd pieces go over the other tunnel, some
    # twice, and a frame with an unknown flag takes its number without data.
    sb.data(1, 1, pieces[0])
    sa.data(1, 0, f"127.0.0.1:{echo.port}".encode(), FLAG_OPEN)
    for k, p in enumerate(pieces[1:], start=2):
        (sb if k % 2 else sa).data(1, k, p)
        if k % 3 == 0:
            sa.data(1, k, p)
    last = len(pieces) + 1
    sb.data(1, last, b"ignored", flag=7)
    sa.data(1, last + 1, flag=FLAG_FIN)
    col = Collector(a, b, ack=True)
    assert col.wait(lambda: col.stream_bytes(1)[1], 15), "no FIN from the server"
    got, _ = col.stream_bytes(1)
    assert got == payload
    # Its data goes over both tunnels; each ACK counts that tunnel's DATA.
    assert col.wait(lambda: any(f.num == sa.total for i, f in col.of(ACK) if i == 0))
    assert col.wait(lambda: any(f.num == sb.total for i, f in col.of(ACK) if i == 1))
    assert all(f.num <= (sa.total, sb.total)[i] for i, f in col.of(ACK))
    # Everything it read is announced, absolute.
    assert col.wait(lambda: max((f.num for _, f in col.of(WINDOW, 1)), default=0) == len(payload))
    assert echo.connections == 1


def test_ping_answered_on_its_own_tunnel_and_strangers_ignored(srv):
    sid = secrets.token_bytes(16)
    a, b = tunnel(srv, sid), tunnel(srv, sid)
    # Frames for streams that do not exist change nothing.
    sb = Sent(b)
    b.send_frame(WINDOW, stream=77, num=5)
    b.send_frame(RST, stream=79)
    sb.data(4, 0, b"even id: not ours")
    b.send_frame(PING, num=0xDEADBEEF)
    f = b.expect_frame(PONG, answer_pings=False, skip=(ACK,), num=0xDEADBEEF)
    assert (f.flag, f.stream, f.data) == (0, 0, b"")
    if not any(g.type == ACK and g.num == sb.total for g in b.frames_in):
        b.expect_ack(sb.total)
    a.send_frame(PING, num=1)
    a.expect_frame(PONG, answer_pings=False, num=1)


def test_reset_mid_stream_stops_the_data(srv):
    t = tunnel(srv, secrets.token_bytes(16))
    Sent(t).data(1, 0, b"velquin:down", FLAG_OPEN)
    col = Collector(t)
    assert col.wait(lambda: len(col.stream_bytes(1)[0]) > 200_000)
    t.send_frame(RST, stream=1)
    # Frames are handled in order: what the server sent before it took the
    # RST comes before the PONG, however slow the machine.
    t.send_frame(PING, num=0x5151)
    assert col.wait(lambda: any(f.num == 0x5151 for _, f in col.of(PONG)))
    n = len(col.of(DATA, 1))
    time.sleep(0.5)
    assert len(col.of(DATA, 1)) == n, "data goes on after the RST"
    assert not col.of(RST, 1)
    # The tunnel and the session go on.
    s = Sent(t)
    s.data(3, 0, b"velquin:up", FLAG_OPEN)
    s.data(3, 1, flag=FLAG_FIN)
    assert col.wait(lambda: col.stream_bytes(3)[1])


def test_unread_data_is_held_at_the_window(srv):
    t = tunnel(srv, secrets.token_bytes(16))
    Sent(t).data(1, 0, b"velquin:down", FLAG_OPEN)
    col = Collector(t)
    window = 4 * 1024 * 1024 + 16384
    assert col.wait(lambda: len(col.stream_bytes(1)[0]) == window)
    time.sleep(0.5)
    assert len(col.stream_bytes(1)[0]) == window
    t.send_frame(WINDOW, stream=1, num=0)  # does not raise it
    time.sleep(0.3)
    assert len(col.stream_bytes(1)[0]) == window
    t.send_frame(WINDOW, stream=1, num=1 << 20)
    assert col.wait(lambda: len(col.stream_bytes(1)[0]) == window + (1 << 20))


def test_up_is_consumed_and_announced(srv):
    t = tunnel(srv, secrets.token_bytes(16))
    s = Sent(t)
    s.data(1, 0, b"velquin:up", FLAG_OPEN)
    total = 0
    for k in range(1, 41):
        s.data(1, k, bytes(16384))
        total += 16384
    s.data(1, 41, flag=FLAG_FIN)
    col = Collector(t)
    assert col.wait(lambda: col.stream_bytes(1)[1])
    nums = [f.num for _, f in col.of(WINDOW, 1)]
    assert nums == sorted(nums) and nums[-1] == total
    assert col.stream_bytes(1)[0] == b""


def test_dead_tunnels_data_is_sent_again_over_the_other(srv):
    sid = secrets.token_bytes(16)
    a, b = tunnel(srv, sid), tunnel(srv, sid)
    Sent(a).data(1, 0, b"velquin:down", FLAG_OPEN)
    a.start_pump(auto_ack=False)  # a acknowledges nothing
    on_a = []
    deadline = time.monotonic() + HANG
    while len(on_a) < 5 and time.monotonic() < deadline:
        f = a.next_frame()
        if f.type == DATA:
            on_a.append(f.num)
    assert len(on_a) >= 5
    a.abort()
    col = Collector(b)
    window = 4 * 1024 * 1024 + 16384
    assert col.wait(lambda: len(col.stream_bytes(1)[0]) == window)
    seqs = {f.num for _, f in col.of(DATA, 1)}
    assert set(on_a) <= seqs, "unacknowledged frames of the dead tunnel were not re-sent"


def test_session_outlives_its_tunnels_for_a_while(srv):
    echo = EchoServer()
    sid = secrets.token_bytes(16)
    a = tunnel(srv, sid, 1)
    s = Sent(a)
    s.data(1, 0, f"127.0.0.1:{echo.port}".encode(), FLAG_OPEN)
    s.data(1, 1, b"before ")
    a.expect_frame(DATA, skip=(ACK, WINDOW), num=0, data=b"before ")
    a.abort()
    b = tunnel(srv, sid, 0)
    s = Sent(b)
    s.data(1, 2, b"after")
    s.data(1, 3, flag=FLAG_FIN)
    col = Collector(b)
    assert col.wait(lambda: col.stream_bytes(1)[1])
    # 0 was never acknowledged on the old tunnel: it comes again.
    assert col.stream_bytes(1)[0] == b"before after"
    # A late copy of the OPEN does not open the stream again.
    Sent(b).data(1, 0, f"127.0.0.1:{echo.port}".encode(), FLAG_OPEN)
    b.send_frame(PING, num=9)
    assert col.wait(lambda: any(f.num == 9 for _, f in col.of(PONG)))
    time.sleep(0.2)
    assert echo.connections == 1
    assert not col.of(RST, 1)


def test_unreachable_target_is_reset(srv):
    free = socket.create_server(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    t = tunnel(srv, secrets.token_bytes(16))
    s = Sent(t)
    s.data(1, 0, f"127.0.0.1:{port}".encode(), FLAG_OPEN)
    s.data(3, 0, b"no port here", FLAG_OPEN)
    got = {t.expect_frame(RST, skip=(ACK,)).stream for _ in range(2)}
    assert got == {1, 3}


class OneTarget:
    """A TCP target that takes one connection and runs script(conn, first) on
    it in the background (first: an event the script sets once the client's
    first bytes came); what the script returns or raises is kept."""

    def __init__(self, script):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.first = threading.Event()
        self.done = threading.Event()
        self.result = None
        threading.Thread(target=self._run, args=(script,), daemon=True).start()

    def _run(self, script):
        c = None
        try:
            self.sock.settimeout(10)
            c, _ = self.sock.accept()
            c.settimeout(10)
            self.result = script(c, self.first)
        except Exception as e:
            self.result = e
        finally:
            if c is not None:
                c.close()
            self.sock.close()
            self.done.set()


def answer_then_read_on(c, first):
    # The answer and the end of ours come before the client has finished.
    got = c.recv(65536)
    c.sendall(b"answer")
    c.shutdown(socket.SHUT_WR)
    return got + recv_all(c)


def reset_after_first(c, first):
    c.recv(65536)
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return "reset"


def read_until_gone(c, first):
    got = c.recv(65536)
    first.set()
    return got + recv_all(c)


@pytest.mark.parametrize("script, client_resets, want_data, want_fin, want_rst, target_got", [
    # Each side's end travels on as a half-close; the other keeps sending.
    (answer_then_read_on, False, b"answer", True, False, b"hello more"),
    # A reset target resets the stream.
    (reset_after_first, False, b"", False, True, "reset"),
    # A reset stream ends the target's connection.
    (read_until_gone, True, b"", False, False, b"hello "),
], ids=["half-closes", "target-resets", "client-resets"])
def test_relay_ends(srv, script, client_resets, want_data, want_fin, want_rst, target_got):
    target = OneTarget(script)
    t = tunnel(srv, secrets.token_bytes(16))
    s = Sent(t)
    s.data(1, 0, f"127.0.0.1:{target.port}".encode(), FLAG_OPEN)
    s.data(1, 1, b"hello ")
    col = Collector(t)
    if client_resets:
        assert target.first.wait(10)
        t.send_frame(RST, stream=1)
    elif want_fin:
        assert col.wait(lambda: col.stream_bytes(1)[1]), "the target's end did not come as a FIN"
        s.data(1, 2, b"more")
        s.data(1, 3, flag=FLAG_FIN)
    assert target.done.wait(10), "the target's connection did not end"
    assert target.result == target_got
    if want_rst:
        assert col.wait(lambda: col.of(RST, 1)), "no RST for the stream"
    else:
        time.sleep(0.3)
        assert not col.of(RST, 1)
    assert col.stream_bytes(1) == (want_data, want_fin)

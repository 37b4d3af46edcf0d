"""Our client session over real TLS tunnels (vd-muxclient), against the
independent raw peer as the server: PONGs on the PING's tunnel, ACK totals
per tunnel, reordering, duplicates, strangers, resets, windows, the read-idle
rule, re-sending over the other tunnel, and hello reply 1."""
import json
import secrets
import subprocess
import threading
import time

import pytest

import rawpeer
from harness import paths
from harness.core import HANG, wait_until
from rawpeer import ACK, DATA, FLAG_DATA, FLAG_FIN, FLAG_OPEN, PING, PONG, RST, WINDOW, RawPeer

KEY = secrets.token_bytes(32)


class MuxClient:
    def __init__(self, peer, cert, read_idle_ms=None):
        cmd = [paths.binary("vd-muxclient"), "-addr", peer.addr, "-pin", cert.pin,
               "-key", KEY.hex(), "-sid", secrets.token_hex(16)]
        if read_idle_ms:
            cmd += ["-read-idle-ms", str(read_idle_ms)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.peer = peer

    def send(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def answer(self, timeout=HANG):
        box = []
        t = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        assert box and box[0], "vd-muxclient did not answer"
        return json.loads(box[0])

    def do(self, **cmd):
        self.send(**cmd)
        return self.answer()

    def tunnel(self, reply=None):
        """Dials one tunnel; the peer answers the hello. Returns the peer's end
        (its frames pumped, PINGs answered) and the client's answer."""
        self.send(op="tunnel")
        t, _ = self.peer.accept_hello(reply=reply)
        a = self.answer()
        assert a["error"] == "", a
        return t, a

    def read(self, id, ms=3000, max=65536):
        return self.do(op="read", id=id, ms=ms, max=max)

    def read_all(self, id, ms=3000):
        out = b""
        while True:
            r = self.read(id, ms)
            if r["kind"]:
                return out, r["kind"]
            out += bytes.fromhex(r["hex"])

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def cert(tmp_path):
    return rawpeer.make_cert(tmp_path, "peer")


@pytest.fixture
def setup(netns, cert):
    with RawPeer(cert, tokens=[KEY]) as peer:
        clients = []

        def start(**kw):
            c = MuxClient(peer, cert, **kw)
            clients.append(c)
            return c
        yield start
        for c in clients:
            c.close()


def frames_of(t, type, timeout=HANG, want=1, **fields):
    """The next `want` pumped frames of a type with the given fields; others
    are passed over."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < want:
        f = t.next_frame(max(0.01, deadline - time.monotonic()))
        assert f is not None, "tunnel ended"
        if f.type == type and all(getattr(f, k) == v for k, v in fields.items()):
            got.append(f)
    return got


def wait_ack(t, total, timeout=HANG):
    """An ACK with this total arrives, and none beyond it."""
    deadline = time.monotonic() + timeout
    while True:
        f = frames_of(t, ACK, max(0.01, deadline - time.monotonic()))[0]
        assert f.num <= total, f
        if f.num == total:
            return


def data_frame(t, stream, seq, data=b"", flag=FLAG_DATA):
    t.send_frame(DATA, flag=flag, stream=stream, num=seq, data=data)
    return 16 + len(data)


def test_pong_on_the_pings_tunnel(setup):
    c = setup()
    a, _ = c.tunnel()
    b, _ = c.tunnel()
    a.start_pump(answer_pings=False)
    b.start_pump(answer_pings=False)
    b.send_frame(PING, num=0x0102030405060708)
    f = frames_of(b, PONG)[0]
    assert (f.num, f.flag, f.stream, f.data) == (0x0102030405060708, 0, 0, b"")
    # Our own PINGs come once a second on every tunnel.
    frames_of(a, PING, timeout=HANG)
    assert not [f for f in a.frames_in if f.type == PONG]


def test_received_frames_reordered_deduplicated_and_acknowledged(setup):
    c = setup()
    a, _ = c.tunnel()
    b, _ = c.tunnel()
    assert c.do(op="open", target="h:1")["id"] == 1
    a.start_pump()
    b.start_pump()
    on_a = data_frame(a, 1, 2, b"two ")
    on_b = data_frame(b, 1, 1, b"one ")
    on_a += data_frame(a, 1, 1, b"one ")          # a second copy
    on_b += data_frame(b, 99, 0, b"stranger")     # no such stream
    b.send_frame(WINDOW, stream=99, num=7)
    b.send_frame(RST, stream=101)
    on_b += data_frame(b, 1, 3, b"?", flag=9)     # takes its number only
    on_a += data_frame(a, 1, 0, b"zero ")
    on_b += data_frame(b, 1, 4, flag=FLAG_FIN)
    got, kind = c.read_all(1)
    assert (got, kind) == (b"zero one two ", "eof")
    wait_ack(a, on_a)
    wait_ack(b, on_b)
    # Reading is announced on some tunnel, absolute.
    assert c.do(op="closewrite", id=1)["ev"] == "ok"

    def whole():
        windows = [f.num for t in (a, b) for f in list(t.frames_in)
                   if f.type == WINDOW and f.stream == 1]
        return windows and max(windows) == len(b"zero one two ")
    wait_until(whole, what="a WINDOW with the whole count")


def test_reset_mid_stream(setup):
    c = setup()
    a, _ = c.tunnel()
    c.do(op="open", target="h:1")
    a.start_pump()
    data_frame(a, 1, 0, b"partial")
    a.send_frame(RST, stream=1)
    time.sleep(0.2)
    assert c.read(1) == {"ev": "read", "hex": b"partial".hex(), "error": "", "kind": ""}
    r = c.read(1)
    assert (r["kind"], r["error"]) == ("reset", "Verbindung wurde zurückgesetzt")
    assert c.do(op="write", id=1, hex="00")["kind"] == "reset"
    assert c.do(op="state")["streams"] == 0


def test_writer_held_at_the_peers_window(setup):
    c = setup()
    a, _ = c.tunnel()
    c.do(op="open", target="velquin:up")
    a.start_pump(auto_ack=True)
    total = 6 * 1024 * 1024
    c.send(op="write", id=1, hex=(b"u" * total).hex())

    def data_bytes(want):
        """The data bytes that come: until `want` are there, however long
        that takes, and then any more within a short while."""
        n = 0
        while True:
            try:
                f = a.next_frame(HANG if n < want else 0.5)
            except TimeoutError:
                return n
            if f.type == DATA and f.flag == FLAG_DATA:
                n += len(f.data)
    got = data_bytes(4 * 1024 * 1024 + 16384)
    assert got == 4 * 1024 * 1024 + 16384
    a.send_frame(WINDOW, stream=1, num=0)  # does not raise it: ignored
    assert data_bytes(0) == 0
    a.send_frame(WINDOW, stream=1, num=total)
    got += data_bytes(total - got)
    assert got == total
    assert c.answer() == {"ev": "write", "n": total, "error": "", "kind": ""}


def test_window_beyond_what_was_written_opens_nothing_more(setup):
    """A WINDOW count above the bytes written counts as all of them: the
    stream may then run 4 MiB ahead again, not without end."""
    c = setup()
    a, _ = c.tunnel()
    c.do(op="open", target="velquin:up")
    a.start_pump(auto_ack=True)
    first = 1 << 20
    assert c.do(op="write", id=1, hex=(b"a" * first).hex())["n"] == first
    a.send_frame(WINDOW, stream=1, num=1 << 62)
    # Frames are handled in order: once the PONG is here, so is the WINDOW.
    a.send_frame(PING, num=0x77)
    frames_of(a, PONG, num=0x77)
    total = 8 * 1024 * 1024
    c.send(op="write", id=1, hex=(b"b" * total).hex())

    def data_bytes(want):
        """Every data byte of the stream the peer has read, once `want`
        are there (however long that takes) and no more came for a while."""
        def total_in():
            return sum(len(f.data) for f in list(a.frames_in)
                       if f.type == DATA and f.flag == FLAG_DATA)
        while True:
            try:
                a.next_frame(HANG if total_in() < want else 0.5)
            except TimeoutError:
                return total_in()
    assert data_bytes(first + 4 * 1024 * 1024 + 16384) == first + 4 * 1024 * 1024 + 16384
    a.send_frame(WINDOW, stream=1, num=first + total)
    assert data_bytes(first + total) == first + total
    assert c.answer() == {"ev": "write", "n": total, "error": "", "kind": ""}


@pytest.mark.parametrize("how", ["peer RST", "client Close"])
def test_reset_stream_sends_no_more_data(setup, how):
    """Data still queued for a stream that is reset is dropped, not sent
    behind the RST."""
    c = setup()
    a, _ = c.tunnel()
    c.do(op="open", target="velquin:up")
    a.start_pump(auto_ack=False)
    assert c.do(op="write", id=1, hex=(b"q" * (2 << 20)).hex())["n"] == 2 << 20
    # Without ACKs the tunnel's window of 512 KiB fills; the rest waits.
    while True:
        try:
            a.next_frame(0.5)
        except TimeoutError:
            break
    if how == "peer RST":
        a.send_frame(RST, stream=1)
    else:
        assert c.do(op="close", id=1) == {"ev": "ok"}
        frames_of(a, RST, stream=1)
    a.send_frame(PING, num=0x99)
    frames_of(a, PONG, num=0x99)
    before = len(a.frames_in)
    a.send_ack()
    # A new stream still gets through at once.
    assert c.do(op="open", target="h:2")["id"] == 3
    assert c.do(op="write", id=3, hex=b"after".hex())["n"] == 5
    f = frames_of(a, DATA, stream=3, flag=FLAG_DATA)[0]
    assert f.data == b"after"
    a.send_ack()
    time.sleep(0.5)
    late = [f for f in list(a.frames_in)[before:] if f.type == DATA and f.stream == 1]
    assert late == []


# Above the usual read-idle time of 8 s: only the client's own setting can
# explain when the tunnel goes (a loaded machine only makes that later), and
# far beyond a PING's round trip.
READ_IDLE = 12


def test_silent_tunnel_is_given_up(setup):
    c = setup(read_idle_ms=READ_IDLE * 1000)
    quiet, _ = c.tunnel()
    talking, _ = c.tunnel()
    quiet.start_pump(answer_pings=False)
    talking.start_pump(answer_pings=True)
    start = time.monotonic()
    while c.do(op="state")["tunnels"][0]["dead"] is False:
        assert time.monotonic() - start < READ_IDLE + HANG, "the silent tunnel was kept"
        time.sleep(0.05)
    assert time.monotonic() - start >= READ_IDLE - 2
    time.sleep(1)
    assert c.do(op="state")["tunnels"] == [{"dead": True, "stalled": False},
                                          {"dead": False, "stalled": False}]


def test_dead_tunnels_frames_go_out_over_the_other(setup):
    c = setup()
    a, _ = c.tunnel()
    c.do(op="open", target="velquin:up")
    a.start_pump(auto_ack=False)
    payload = secrets.token_bytes(50_000)
    c.do(op="write", id=1, hex=payload.hex())
    frames_of(a, DATA, want=4)  # OPEN and three data frames, never acknowledged
    b, _ = c.tunnel()
    b.start_pump(auto_ack=True)
    c.do(op="kill", i=0)
    c.do(op="closewrite", id=1)
    seen = {}
    while 5 not in seen:
        f = frames_of(b, DATA)[0]
        seen.setdefault(f.num, f)
    assert seen[0].flag == FLAG_OPEN and seen[0].data == b"velquin:up"
    assert b"".join(seen[n].data for n in (1, 2, 3, 4)) == payload
    assert seen[5].flag == FLAG_FIN


@pytest.mark.parametrize("reply, kept", [(0, True), (1, False)])
def test_hello_reply_1_drops_the_streams(setup, reply, kept):
    c = setup()
    a, _ = c.tunnel(reply=1)  # a fresh session: nothing to drop
    c.do(op="open", target="h:1")
    a.start_pump()
    frames_of(a, DATA, flag=FLAG_OPEN)
    c.do(op="kill", i=0)
    b, ans = c.tunnel(reply=reply)
    assert ans["code"] == reply
    b.start_pump()
    if kept:
        data_frame(b, 1, 0, b"still here")
        assert c.read(1)["hex"] == b"still here".hex()
        assert c.do(op="state")["streams"] == 1
    else:
        assert c.read(1)["kind"] == "reset"
        assert c.do(op="state")["streams"] == 0
        assert c.do(op="open", target="h:2")["id"] == 3
        f = frames_of(b, DATA, flag=FLAG_OPEN)[0]
        assert (f.stream, f.num, f.data) == (3, 0, b"h:2")


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_ping_flood_from_a_peer_that_never_reads(setup):
    """Every PING wants a PONG; a peer that never reads must not make them
    pile up in the client's memory."""
    c = setup()
    a, _ = c.tunnel()
    base = rss_bytes(c.proc.pid)
    burst = b"".join(rawpeer.encode_frame(PING, num=i + 1) for i in range(65536))
    sent = 0
    # A fixed amount, however long a loaded machine takes for it.
    while sent < 32 << 20:
        a.send_raw(burst)
        sent += len(burst)
    grown = rss_bytes(c.proc.pid) - base
    assert grown < 16 << 20, f"{grown} bytes more after {sent} bytes of PINGs"
    # The tunnel still works once the peer reads again.
    a.start_pump(answer_pings=False)
    a.send_frame(PING, num=0xFEED)
    while True:
        f = a.next_frame(10)
        assert f is not None
        if f.type == PONG and f.num == 0xFEED:
            break
    assert not c.do(op="state")["tunnels"][0]["dead"]


# Frames in the same write as the hello's reply are taken at once: the PING's
# answer (or the end after a bad frame) comes before our first own PING, a
# second after the tunnel started.
@pytest.mark.parametrize("after,want", [
    (rawpeer.encode_frame(PING, num=77), "pong"),
    (bytes([9]) + bytes(15), "end"),
], ids=["ping", "bad frame"])
def test_frames_that_come_with_the_reply_are_handled_at_once(setup, after, want):
    c = setup()
    c.send(op="tunnel")
    t, _ = c.peer.accept_hello(reply=False)
    t.send_raw(bytes([1]) + after)
    c.answer()
    if want == "pong":
        t.expect_frame(PONG, answer_pings=False, num=77)
    else:
        t.expect_eof()  # and nothing before it, no PING either

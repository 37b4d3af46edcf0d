"""The bed's delay line (vd-delayline), seen from the two ends of a link: the
one-way delay of each direction, order, loss, a cut and a flapping link.
Both ends are threads of this process: a datagram's send time is noted just
before and just after it is handed to the system, its arrival is the receiving
socket's kernel time stamp, so a test thread that the machine's load wakes late
changes none of them."""
import collections
import hashlib
import socket
import struct
import threading
import time

import pytest

from harness.netbed import CLOUD_IP, NetBed, pattern_pieces, pattern_sha256

# Scheduling slack allowed on a loaded machine; the line itself is far closer.
SLACK = 0.030

# Linux socket options the socket module does not name.
SO_RCVBUFFORCE = 33
SO_TIMESTAMPNS = 35
# Room for every datagram of a stream, so that none is dropped while the
# receiving thread waits for the processor.
RCVBUF = 16 << 20

# n: the number it carried; before, after: when sending began and ended;
# came: when the receiving system took it in (all time.time()).
Datagram = collections.namedtuple("Datagram", "n before after came")


def receiving_socket(ns):
    with ns.entered():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RCVBUF)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    return s


def kernel_time(ancillary):
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", data[:16])
            return sec + nsec / 1e9
    raise AssertionError("a datagram without its receive time stamp")


@pytest.fixture(scope="module")
def bed():
    with NetBed(links=(("eth0", 100, 100, 0, 0.0), ("wlan0", 100, 100, 0, 0.0)),
                lines=True) as b:
        yield b


@pytest.fixture
def link(bed):
    l = bed.link("eth0")
    yield l
    l.cut(False)
    l.set_delay(0)
    l.set_loss(0)


class Ends:
    """A UDP socket at each end of a link: `pc` bound to the link's device
    and address, `cloud` on the service address."""

    def __init__(self, bed, link):
        self.pc = receiving_socket(bed.pc)
        self.pc.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, link.name.encode())
        self.pc.bind((link.ip, 0))
        self.cloud = receiving_socket(bed.cloud)
        self.cloud.bind((CLOUD_IP, 0))
        self.pc_addr = self.pc.getsockname()
        self.cloud_addr = self.cloud.getsockname()

    def close(self):
        self.pc.close()
        self.cloud.close()

    def sender(self, direction):
        if direction == "up":
            return self.pc, self.cloud_addr
        return self.cloud, self.pc_addr

    def receiver(self, direction):
        return self.cloud if direction == "up" else self.pc

    def stream(self, direction, count, gap, during=None, linger=0.3):
        """Sends `count` numbered datagrams `gap` seconds apart (calling
        during(i) before datagram i) while receiving them at the other end,
        until all came or none is left to read `linger` seconds after the
        last was sent; [Datagram] in the order they arrived."""
        tx, to = self.sender(direction)
        rx = self.receiver(direction)
        rx.settimeout(0.02)
        got = []
        after = [None] * count
        sent_all = []

        def receive():
            while len(got) < count:
                try:
                    data, anc, _, _ = rx.recvmsg(2048, socket.CMSG_SPACE(16))
                except socket.timeout:
                    # Nothing waits in the socket: once the line had its
                    # time, nothing more is coming.
                    if sent_all and time.monotonic() > sent_all[0] + linger:
                        break
                    continue
                n, before = struct.unpack("!Qd", data[:16])
                got.append((n, before, kernel_time(anc)))
        th = threading.Thread(target=receive)
        th.start()
        start = time.monotonic()
        for i in range(count):
            if during:
                during(i)
            wait = start + i * gap - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            tx.sendto(struct.pack("!Qd", i, time.time()) + b"x" * 200, to)
            after[i] = time.time()
        sent_all.append(time.monotonic())
        th.join()
        return [Datagram(n, before, after[n], came) for n, before, came in got]


@pytest.fixture
def ends(bed, link):
    e = Ends(bed, link)
    # The first datagrams wait for ARP; the line then carries its own.
    e.stream("up", 3, 0.01)
    e.stream("down", 3, 0.01)
    yield e
    e.close()


@pytest.mark.parametrize("delay", [(0, 0), (5, 5), (30, 5), (0, 60)], ids=str)
def test_each_direction_has_its_own_delay(link, ends, delay):
    link.set_delay(delay)
    for direction, want in (("down", delay[0]), ("up", delay[1])):
        got = ends.stream(direction, 20, 0.005)
        assert len(got) == 20, direction
        # The line stamps a datagram's arrival between before and after:
        # never early, measured from the earliest it can have come in; late
        # only by scheduling, from the latest.
        early = min(d.came - d.before for d in got)
        late = max(d.came - d.after for d in got)
        assert early >= want / 1000, (direction, early)
        assert late < want / 1000 + SLACK, (direction, late)


def test_order_kept_when_the_delay_shrinks(link, ends):
    # Datagrams sent under a long delay are still queued when it is cut
    # short: the later ones must wait behind them, not overtake them.
    link.set_delay(80)
    got = ends.stream("up", 400, 0.001, during=lambda i: i == 200 and link.set_delay(0))
    assert [d.n for d in got] == list(range(400))


@pytest.mark.parametrize("direction", ["up", "down"])
def test_loss_rate_per_direction(link, ends, direction):
    n = 4000
    link.set_loss((5, 0) if direction == "down" else (0, 5))
    got = ends.stream(direction, n, 0.0002)
    assert 0.92 * n < len(got) < 0.98 * n, len(got)
    other = "up" if direction == "down" else "down"
    assert len(ends.stream(other, 500, 0.0002)) == 500


def test_tcp_through_a_lossy_line_is_intact(bed, link):
    # A TCP sender hands the line segments gathered into large frames; a
    # frame that loses a segment is cut up, and what it carries on must still
    # be valid TCP, or the transfer would hang on bad segments.
    link.set_delay(5)
    link.set_loss((2, 0))
    with bed.cloud.entered():
        srv = socket.socket()
    srv.bind((CLOUD_IP, 0))
    srv.listen(1)
    n, seed = 8_000_000, 11

    def serve():
        c, _ = srv.accept()
        for piece in pattern_pieces(n, seed):
            c.sendall(piece)
        c.close()
    th = threading.Thread(target=serve)
    th.start()
    before = link.line_stats()
    with bed.pc.entered():
        s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, link.name.encode())
    s.settimeout(30)
    s.connect((CLOUD_IP, srv.getsockname()[1]))
    h, got = hashlib.sha256(), 0
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        h.update(chunk)
        got += len(chunk)
    s.close()
    th.join()
    srv.close()
    after = link.line_stats()
    assert got == n and h.hexdigest() == pattern_sha256(n, seed)
    lost = after["down_lost"] - before["down_lost"]
    segments = (after["down_bytes"] - before["down_bytes"]) / 1514
    assert after["down_split"] > before["down_split"]
    assert 0.01 < lost / segments < 0.03, (lost, segments)


def test_cut_drops_both_ways_and_leaves_the_devices_up(bed, link, ends):
    link.cut(True)
    assert ends.stream("up", 50, 0.002) == []
    assert ends.stream("down", 50, 0.002) == []
    # The pc still sees a working device, as with a radio that lost its cell.
    flags = bed.pc.sh("ip", "-o", "link", "show", link.name).stdout
    assert "LOWER_UP" in flags and "state UP" in flags, flags
    # The other link is not touched.
    other = Ends(bed, bed.link("wlan0"))
    try:
        assert len(other.stream("up", 50, 0.002)) == 50
    finally:
        other.close()
    link.cut(False)
    assert len(ends.stream("up", 50, 0.002)) == 50
    assert len(ends.stream("down", 50, 0.002)) == 50


def test_flapping_cuts_and_mends_in_turn(link, ends):
    link.flap(0.2, 0.2)
    got = ends.stream("up", 200, 0.01)  # 2 s
    link.flap(0, 0)
    assert 0.3 * 200 < len(got) < 0.7 * 200, len(got)
    gaps = [b.came - a.came for a, b in zip(got, got[1:])]
    assert sum(1 for g in gaps if g > 0.15) >= 3, gaps
    assert len(ends.stream("up", 50, 0.002)) == 50

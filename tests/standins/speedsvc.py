"""A stand-in of the public speed-test service.

It serves the two endpoints the core's direct test uses:
    GET  /__down?bytes=N   a body of N zero bytes
    POST /__up             reads the body and drops it
over HTTP/1.1 with keep-alive, paces each peer address to its own rate when
asked (all connections of one address share it, both directions), counts
connections, requests and bytes per peer, and can be switched to failures:
    "ok"      normal service
    "refuse"  the port is bound but does not listen: connects are refused
    "reset"   every request is answered by a reset connection
    "status"  every request gets an error status (the download still sends
              its body, as some services do)
    "stall"   each connection serves normally for `stall_after` seconds, then
              neither reads nor sends any more, and holds the connection open

Use it in-process from a test, with the sockets made in the namespace the
test has entered (SpeedService(...)), or run it for manual tries:
    python3 tests/standins/speedsvc.py [--mode stall] [--pace 10.0.0.2=20]
"""
import argparse
import socket
import struct
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit

CHUNK = 64 * 1024
PACED_CHUNK = 16 * 1024
PACED_RCVBUF = 64 * 1024
ZEROS = bytes(CHUNK)
MODES = ("ok", "refuse", "reset", "status", "stall")


class Pacer:
    """A shared send/receive schedule for one peer address: every piece of
    data takes its slot at the given rate."""

    def __init__(self, mbit):
        self.rate = mbit * 1e6 / 8  # bytes per second
        self.lock = threading.Lock()
        self.next = 0.0

    def take(self, n):
        with self.lock:
            now = time.monotonic()
            start = max(now, self.next)
            self.next = start + n / self.rate
        if start > now:
            time.sleep(start - now)


class PeerStats:
    def __init__(self):
        self.conns = 0  # connections that carried a request
        self.down_requests = 0
        self.up_requests = 0
        self.sent = 0      # body bytes sent
        self.received = 0  # body bytes read


class SpeedService:
    def __init__(self, host="127.0.0.1", port=0, mode="ok", pace=None, stall_after=0.0,
                 status=503):
        if mode not in MODES:
            raise ValueError(f"unknown mode {mode!r}")
        self.mode = mode
        self.stall_after = stall_after
        self.status = status
        self.pacers = {ip: Pacer(mbit) for ip, mbit in (pace or {}).items()}
        self.lock = threading.Lock()
        self.peers = {}  # ip -> PeerStats
        self.conns = []
        self.closed = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.host, self.port = self.sock.getsockname()[:2]
        if mode != "refuse":
            self.sock.listen(128)
            threading.Thread(target=self._accept, daemon=True).start()

    @property
    def base(self):
        return f"http://{self.host}:{self.port}"

    def stats(self, ip):
        with self.lock:
            return self.peers.setdefault(ip, PeerStats())

    def close(self):
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass
        with self.lock:
            conns, self.conns = self.conns, []
        for c in conns:
            try:
                c.close()
            except OSError:
                pass

    # --- serving --------------------------------------------------------------

    def _accept(self):
        while not self.closed:
            try:
                conn, addr = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn, addr[0]), daemon=True).start()

    def _serve(self, conn, ip):
        st = self.stats(ip)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ip in self.pacers:
            # A fixed receive buffer: left to itself the system grows it
            # when the pacing thread reads late, and takes that much more
            # ahead of the pace.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, PACED_RCVBUF)
        started = time.monotonic()
        ctx = _Conn(self, conn, ip, st, started)
        try:
            buf = b""
            counted = False
            while True:
                head, buf = _read_head(conn, buf)
                if head is None:
                    return
                if not counted:
                    counted = True
                    with self.lock:
                        st.conns += 1
                if not ctx.request(head, buf):
                    return
                buf = ctx.leftover
        except OSError:
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass


class _Conn:
    """One client connection of the service."""

    def __init__(self, svc, conn, ip, st, started):
        self.svc = svc
        self.conn = conn
        self.ip = ip
        self.st = st
        self.started = started
        self.leftover = b""
        self.pacer = svc.pacers.get(ip)

    def stalled(self):
        return self.svc.mode == "stall" and time.monotonic() - self.started >= self.svc.stall_after

    def hold(self):
        # Neither reads nor writes again; the peer's data piles up in the
        # buffers until it gives up.
        while not self.svc.closed:
            time.sleep(0.2)
        return False

    def request(self, head, buf):
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return False
        method, target, _ = parts
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        url = urlsplit(target)
        if self.svc.mode == "reset":
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return False
        if self.stalled():
            return self.hold()
        status = self.svc.status if self.svc.mode == "status" else 200
        if method == "GET" and url.path == "/__down":
            try:
                n = int(parse_qs(url.query).get("bytes", ["0"])[0])
            except ValueError:
                n = 0
            with self.svc.lock:
                self.st.down_requests += 1
            self.leftover = buf
            return self.send_body(status, n)
        if method == "POST" and url.path == "/__up":
            with self.svc.lock:
                self.st.up_requests += 1
            n = int(headers.get("content-length", "0") or 0)
            if not self.drain(n, buf):
                return False
            body = b"ok\n"
            self.conn.sendall(self.status_line(status, len(body)) + body)
            return True
        body = b"not found\n"
        self.conn.sendall(self.status_line(404, len(body)) + body)
        self.leftover = buf
        return True

    def status_line(self, status, length):
        return (f"HTTP/1.1 {status} X\r\nContent-Type: application/octet-stream\r\n"
                f"Content-Length: {length}\r\n\r\n").encode()

    def next_piece(self, left):
        """How much to move next, once its paced slot has come; None when the
        connection has stalled."""
        if self.stalled():
            return None
        k = min(PACED_CHUNK if self.pacer else CHUNK, left)
        if self.pacer:
            self.pacer.take(k)
        return k

    def send_body(self, status, n):
        self.conn.sendall(self.status_line(status, n))
        left = n
        view = memoryview(ZEROS)
        while left > 0:
            k = self.next_piece(left)
            if k is None:
                return self.hold()
            self.conn.sendall(view[:k])
            left -= k
            with self.svc.lock:
                self.st.sent += k
        return True

    def drain(self, n, buf):
        take = min(n, len(buf))
        self.leftover = buf[take:]
        left = n - take
        self.count_in(take)
        while left > 0:
            k = self.next_piece(left)
            if k is None:
                return self.hold()
            data = self.conn.recv(k)
            if not data:
                return False
            left -= len(data)
            self.count_in(len(data))
        return True

    def count_in(self, n):
        if n:
            with self.svc.lock:
                self.st.received += n


def _read_head(conn, buf):
    """The request head (without the blank line) and the bytes after it, or
    None at the end of the connection."""
    while b"\r\n\r\n" not in buf:
        if len(buf) > 65536:
            return None, b""
        data = conn.recv(65536)
        if not data:
            return None, b""
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--mode", default="ok", choices=MODES)
    ap.add_argument("--stall-after", type=float, default=0.0)
    ap.add_argument("--status", type=int, default=503)
    ap.add_argument("--pace", action="append", default=[], help="IP=MBIT")
    a = ap.parse_args()
    host, _, port = a.listen.rpartition(":")
    pace = {}
    for p in a.pace:
        ip, _, mbit = p.partition("=")
        pace[ip] = float(mbit)
    svc = SpeedService(host, int(port), a.mode, pace, a.stall_after, a.status)
    print(f"listening {svc.host}:{svc.port}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())

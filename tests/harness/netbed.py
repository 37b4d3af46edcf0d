"""A test bed of emulated links.

A "pc" namespace with several links of different kinds and rates (veth pairs,
each with its own address and default route, shaped with tbf in both
directions) to a "cloud" namespace. The cloud has a service address reachable
over every link, where the server program, a web target and a ping sink
listen.

A link may also have a round trip and loss, as real links do: it then runs
through a middle namespace of its own, where the delay line (vd-delayline)
moves every frame from one veth pair to the other after the link's one-way
delay, dropping at the link's loss rate. Such a link can be cut (both ways,
the devices stay up, as when a radio loses its cell) and can flap.

    with NetBed() as bed:                      # three links 50/30/20 Mbit/s
        with bed.cloud.entered(): ...          # make sockets in the cloud
        server = bed.start_server(tmp, key)    # the stand-in, in the cloud
        web = bed.start_web()                  # "10.99.0.1:port"
        core = bed.start_core(home, env=bed.core_env(home))
    # leaving the block (or bed.close()) stops what the bed started and
    # removes both namespaces, also when the body failed

Namespace names are unique per bed, so runs side by side cannot collide.
A bed that was not closed is closed when the interpreter exits.

Programs in other languages (bench/proxy_bench) hold a bed through this module:

    python3 -m harness.netbed -links eth0:1000:1000:1 -burst 1mb

makes it, prints "ready <pc namespace> <cloud namespace> <service address>"
and closes it when its standard input ends.
"""
import atexit
import base64
import functools
import hashlib
import http.server
import json
import os
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import weakref

from .netns import Netns, run, unique_name

# The cloud's service address. From the benchmarking range (198.18.0.0/15):
# never routed on the internet, and not a private address, so the core routes
# it like any internet host.
CLOUD_IP = "198.18.0.1"

# name, download Mbit/s, upload Mbit/s
DEFAULT_LINKS = (("eth0", 50, 50), ("wlan0", 30, 30), ("rndis0", 20, 20))
# The same with a cable's, a Wi-Fi's and a phone's round trip (10, 40 and
# 120 ms): name, down, up, one-way delay in ms, loss in percent.
REAL_LINKS = (("eth0", 50, 50, 5, 0.0), ("wlan0", 30, 30, 20, 0.0), ("rndis0", 20, 20, 60, 0.0))


def parse_links(text):
    """Links as NetBed takes them from "name:down:up[:delay[:loss]],...";
    ValueError on a malformed one."""
    out = []
    for part in text.split(","):
        f = part.split(":")
        if not 3 <= len(f) <= 5:
            raise ValueError(f"bad link {part!r} (name:down:up[:delay[:loss]])")
        try:
            spec = [f[0], int(f[1]), int(f[2])] + [float(x) for x in f[3:]]
        except ValueError:
            raise ValueError(f"bad link {part!r} (name:down:up[:delay[:loss]])") from None
        out.append(tuple(spec))
    return tuple(out)


def with_loss(links, name, pct):
    """The link set with `pct` percent loss on the link `name`."""
    return tuple((l[0], l[1], l[2], l[3] if len(l) > 3 else 0, pct) if l[0] == name else l
                 for l in links)


_BLOCK = 2048  # pattern bytes per hash


def pattern(n, seed=0):
    """n deterministic bytes, for transfers that are checked byte for byte."""
    return b"".join(pattern_pieces(n, seed))


def pattern_pieces(n, seed=0, piece=1 << 16):
    """pattern(n, seed) in pieces of `piece` bytes (a multiple of 2048), made
    as they are needed: a large transfer need not be held in memory."""
    assert piece % _BLOCK == 0
    per = piece // _BLOCK
    block = 0
    left = n
    while left > 0:
        data = b"".join(hashlib.sha256(f"{seed}:{b}".encode()).digest() * 64
                        for b in range(block, block + per))
        block += per
        yield data[:left]
        left -= len(data)


@functools.lru_cache(maxsize=64)
def pattern_sha256(n, seed=0):
    """The SHA-256 (hex) of pattern(n, seed)."""
    h = hashlib.sha256()
    for p in pattern_pieces(n, seed):
        h.update(p)
    return h.hexdigest()


def _pair(v):
    """A value for both directions, or a (down, up) pair."""
    if isinstance(v, (tuple, list)):
        down, up = v
        return float(down), float(up)
    return float(v), float(v)


class DelayLine:
    """The vd-delayline process of one link, in the link's middle namespace."""

    def __init__(self, ns, delay, loss):
        self.ns = ns
        self.final = None
        self._lock = threading.Lock()
        (dd, du), (ld, lu) = _pair(delay), _pair(loss)
        from . import paths
        with ns.entered():
            self.proc = subprocess.Popen(
                [paths.binary(paths.DELAYLINE), "pc", "cl", "-up", str(du), "-down", str(dd),
                 "-lossup", str(lu), "-lossdown", str(ld)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.proc.kill()
            self.proc.wait(5)
            raise AssertionError(f"the delay line did not start: {line!r}")

    def command(self, text):
        with self._lock:
            self.proc.stdin.write(text + "\n")
            self.proc.stdin.flush()
            reply = self.proc.stdout.readline().strip()
        if not reply or reply.startswith("error"):
            raise AssertionError(f"delay line: {text!r} -> {reply!r}")
        return reply

    def stats(self):
        return _parse_stats(self.command("stats"))

    def stop(self):
        """Ends the line; its last counters stay in .final."""
        if self.proc.poll() is None:
            with self._lock:
                try:
                    self.proc.stdin.close()
                    self.final = _parse_stats(self.proc.stdout.readline())
                except (OSError, ValueError):
                    pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


def _parse_stats(line):
    parts = line.split()
    if not parts or parts[0] != "stats":
        return None
    return {k: float(v) for k, v in (p.split("=", 1) for p in parts[1:])}


class Link:
    def __init__(self, bed, index, name, down, up, delay=None, loss=None):
        self.bed = bed
        self.index = index
        self.name = name
        self.peer = f"c{index}"
        self.down = down
        self.up = up
        self.subnet = f"10.77.{index + 1}"
        self.ip = f"{self.subnet}.2"
        self.gw = f"{self.subnet}.1"
        self.delay = _pair(delay or 0)  # one-way ms: (down, up)
        self.loss = _pair(loss or 0)    # percent: (down, up)
        self.mid = None   # the middle namespace, when the link has a delay line
        self.line = None

    def rtt(self):
        """The link's round trip in ms, beside any queue."""
        return sum(self.delay)

    def _line(self):
        if self.line is None:
            raise AssertionError(f"link {self.name} has no delay line (give it a delay, or "
                                 f"NetBed(lines=True))")
        return self.line

    def set_delay(self, ms):
        """One-way delay in ms, both ways or (down, up), for the frames that
        enter the line from now on."""
        self.delay = _pair(ms)
        self._line().command(f"delay {self.delay[1]} {self.delay[0]}")

    def set_loss(self, pct):
        """Loss in percent, both ways or (down, up)."""
        self.loss = _pair(pct)
        self._line().command(f"loss {self.loss[1]} {self.loss[0]}")

    def cut(self, on=True):
        """Drops every frame both ways while on; the devices stay up, so the
        pc sees a link that is there and carries nothing."""
        self._line().command("cut on" if on else "cut off")

    def flap(self, down_s, up_s):
        """Cut for down_s seconds, carry for up_s, again and again (starting
        with the cut) until cut(False) or flap(0, 0)."""
        self._line().command(f"flap {down_s * 1000:g} {up_s * 1000:g}")

    def line_stats(self):
        """The delay line's counters: up_/down_ frames, bytes, sent, lost
        (segments), cut, rxdrops, late_p50_us, late_p99_us, late_max_us."""
        return self._line().stats()

    def set_up(self, up=True):
        """Takes the link down or brings it back, on both ends."""
        state = "up" if up else "down"
        self.bed.pc.sh("ip", "link", "set", self.name, state)
        self.bed.cloud.sh("ip", "link", "set", self.peer, state)
        if up:
            # The default route goes with the link; put it back.
            self.bed.pc.sh("ip", "route", "replace", "default", "via", self.gw, "dev", self.name,
                           "metric", str(100 + self.index))

    def counters(self):
        """(received, sent) bytes of the pc end."""
        base = f"/sys/class/net/{self.name}/statistics/"
        out = self.bed.pc.sh("cat", base + "rx_bytes", base + "tx_bytes").stdout.split()
        return int(out[0]), int(out[1])


def share_code(host, port, key, pin):
    """The share code a user would paste to join the server."""
    raw = json.dumps({"h": host, "p": port, "k": key, "c": pin}, separators=(",", ":"))
    return "VD1-" + base64.urlsafe_b64encode(raw.encode()).decode().rstrip("=")


_open_beds = weakref.WeakSet()


@atexit.register
def _close_leftovers():
    for bed in list(_open_beds):
        bed.close()


class NetBed:
    """links: (name, down, up) with the rates in Mbit/s, or (name, down, up,
    delay, loss) with the one-way delay in ms and the loss in percent, each a
    number for both ways or a (down, up) pair; a link with a delay or a loss
    runs through a delay line, and with lines=True every link does (so that
    any can be cut). cc: the congestion control of every TCP socket in the pc
    and the cloud (the namespaces' default), e.g. "reno"."""

    def __init__(self, links=DEFAULT_LINKS, burst="32kb", latency="50ms", lines=False, cc=None):
        base = unique_name("vdb")
        self.base = base
        self.pc = Netns(base + "pc")
        try:
            self.cloud = Netns(base + "cl")
        except Exception:
            self.pc.close()
            raise
        self.links = []
        self._mids = []
        self._stoppers = []  # stand-ins and cores, stopped at close
        self._sockets = []
        self.closed = False
        self.cc = cc
        _open_beds.add(self)
        try:
            if cc:
                for ns in (self.pc, self.cloud):
                    ns.sh("sysctl", "-qw", f"net.ipv4.tcp_congestion_control={cc}")
            self.cloud.sh("ip", "addr", "add", CLOUD_IP + "/32", "dev", "lo")
            for i, spec in enumerate(links):
                name, down, up = spec[:3]
                delay = spec[3] if len(spec) > 3 else 0
                loss = spec[4] if len(spec) > 4 else 0
                link = Link(self, i, name, down, up, delay, loss)
                if lines or link.rtt() > 0 or sum(link.loss) > 0:
                    self._add_line(link)
                else:
                    run(["ip", "link", "add", name, "netns", self.pc.name, "type", "veth",
                         "peer", "name", link.peer, "netns", self.cloud.name])
                self.pc.sh("ip", "addr", "add", link.ip + "/24", "dev", name)
                self.cloud.sh("ip", "addr", "add", link.gw + "/24", "dev", link.peer)
                self.pc.sh("ip", "link", "set", name, "up")
                self.cloud.sh("ip", "link", "set", link.peer, "up")
                self.pc.sh("ip", "route", "add", "default", "via", link.gw, "dev", name,
                           "metric", str(100 + i))
                # Upload shaped where it leaves the pc, download where it
                # leaves the cloud.
                if up:
                    self.pc.sh("tc", "qdisc", "add", "dev", name, "root", "tbf", "rate",
                               f"{up}mbit", "burst", burst, "latency", latency)
                if down:
                    self.cloud.sh("tc", "qdisc", "add", "dev", link.peer, "root", "tbf", "rate",
                                  f"{down}mbit", "burst", burst, "latency", latency)
                self.links.append(link)
        except Exception:
            self.close()
            raise

    def _add_line(self, link):
        """The link as two veth pairs, pc to middle and middle to cloud, with
        the delay line between them in the middle."""
        mid = Netns(f"{self.base}m{link.index}")
        self._mids.append(mid)
        link.mid = mid
        # Only the line speaks here: no addresses, no IPv6 chatter of its own.
        mid.sh("sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
               "net.ipv6.conf.default.disable_ipv6=1")
        run(["ip", "link", "add", link.name, "netns", self.pc.name, "type", "veth",
             "peer", "name", "pc", "netns", mid.name])
        run(["ip", "link", "add", link.peer, "netns", self.cloud.name, "type", "veth",
             "peer", "name", "cl", "netns", mid.name])
        mid.sh("ip", "link", "set", "pc", "up")
        mid.sh("ip", "link", "set", "cl", "up")
        link.line = DelayLine(mid, link.delay, link.loss)
        self._stoppers.append(link.line.stop)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def link(self, name):
        return next(l for l in self.links if l.name == name)

    def total_down(self):
        return sum(l.down for l in self.links)

    def total_up(self):
        return sum(l.up for l in self.links)

    def start_core(self, home, core_cls=None, **kw):
        """A core process in the pc namespace."""
        from .core import Core
        cls = core_cls or Core
        with self.pc.entered():
            core = cls(home, **kw)
        self._stoppers.append(core.kill)
        return core

    def start_joined_core(self, home, server, mode="bond", drasso=True, tested=False,
                          timeout=30, **kw):
        """A core in the pc, joined to the stand-in `server` the way a user
        does it: the feature switched and the mode chosen (config.json),
        then the server's share code imported. tested: a last speed test
        (lasttest.json) with every link at its shaped rates, which routing
        needs to call a link busy. The proxy's port is in .proxy_port."""
        os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
        with open(home.file("config.json"), "w") as f:
            json.dump({"drasso": drasso, "mode": mode}, f)
        if tested:
            rows = [{"name": l.name, "label": l.name, "down": l.down, "up": l.up, "ping": 1}
                    for l in self.links]
            with open(home.file("lasttest.json"), "w") as f:
                json.dump({"at": int(time.time() * 1000), "down": self.total_down(),
                           "up": self.total_up(), "ping": 1, "bonded": False,
                           "links": rows}, f)
        kw.setdefault("env", self.core_env(home))
        core = self.start_core(home, **kw)
        core.wait("state", timeout=timeout)
        m = core.mark()
        core.cmd("import", code=server.code)
        ev = core.wait("import", timeout=timeout, after=m)
        if ev.get("ok") is not True:
            raise AssertionError(f"import failed: {ev}")
        with open(home.file("config.json")) as f:
            core.proxy_port = json.load(f)["proxy_port"]
        return core

    def start_server(self, directory, key, name="server"):
        """The server program on the cloud's service address with a fresh
        certificate; returns it with .cert (its pin: .cert.pin) and
        .code (the share code that joins it)."""
        import rawpeer
        from .standin import Standin
        cert = rawpeer.make_cert(directory, name)
        with self.cloud.entered():
            srv = Standin(directory, cert, [key], listen=f"{CLOUD_IP}:0", name=name + ".json")
        self._stoppers.append(srv.stop)
        srv.cert = cert
        srv.code = share_code(CLOUD_IP, srv.port, key, cert.pin)
        return srv

    def start_ping(self):
        """A listener in the cloud that takes connections and closes them:
        the target of the core's pings (VD_TEST_PING), so none leaves the
        machine. Returns its "host:port"."""
        with self.cloud.entered():
            srv = socket.socket()
            srv.bind((CLOUD_IP, 0))
            srv.listen(64)
        self._sockets.append(srv)

        def accept():
            while True:
                try:
                    c, _ = srv.accept()
                    c.close()
                except OSError:
                    return
        threading.Thread(target=accept, daemon=True).start()
        return f"{CLOUD_IP}:{srv.getsockname()[1]}"

    def core_env(self, home, **extra):
        """The core's environment for this bed: pings to a sink in the cloud."""
        if not hasattr(self, "_ping"):
            self._ping = self.start_ping()
        return home.env(VD_TEST_PING=self._ping, **extra)

    def start_web(self, mptcp=False):
        """The web target in the cloud: GET /bytes/N?seed=S sends pattern(N, S);
        POST (any path) answers the SHA-256 of the body and its length.
        It runs in a process of its own, so the caller's threads and the
        server's work do not take turns on one interpreter lock. mptcp: it
        listens with multipath TCP (see enable_mptcp)."""
        harness_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        with self.cloud.entered():
            proc = subprocess.Popen([sys.executable, "-c", _WEB_MAIN, harness_parent,
                                     "mptcp" if mptcp else "tcp", self.cc or ""],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)

        def stop():
            proc.kill()
            proc.wait(5)
        self._stoppers.append(stop)
        line = proc.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "listening":
            raise AssertionError(f"the web target did not start: {line}")
        return f"{CLOUD_IP}:{line[1]}"

    def enable_mptcp(self):
        """Kernel multipath TCP over every link: an endpoint per link in the
        pc (a subflow from each address, bound to its device) and room for
        the subflows on both sides."""
        for ns in (self.pc, self.cloud):
            ns.sh("ip", "mptcp", "limits", "set", "subflow", "8", "add_addr_accepted", "8")
        for l in self.links:
            self.pc.sh("ip", "mptcp", "endpoint", "add", l.ip, "dev", l.name, "subflow")

    def close(self):
        if self.closed:
            return
        self.closed = True
        _open_beds.discard(self)
        for stop in reversed(self._stoppers):
            try:
                stop()
            except Exception:
                pass
        self._stoppers = []
        for s in self._sockets:
            s.close()
        self._sockets = []
        for ns in [self.pc, self.cloud] + self._mids:
            # Whatever still runs in the bed (a curl of a failed test) was
            # started in it by this run; it would keep the namespace alive.
            for pid in run(["ip", "netns", "pids", ns.name], check=False).stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
            ns.close()


# The web target's process: started in the cloud namespace, says its port,
# ends when its parent's pipe closes.
_WEB_MAIN = "import sys; sys.path.insert(0, sys.argv[1]); import harness.netbed as n; n._serve_web()"


IPPROTO_MPTCP = 262


def _serve_web():
    _WebServer.proto = IPPROTO_MPTCP if sys.argv[2] == "mptcp" else socket.IPPROTO_TCP
    _WebServer.cc = sys.argv[3].encode()
    srv = _WebServer((CLOUD_IP, 0), _WebHandler)
    print("listening", srv.server_address[1], flush=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    sys.stdin.buffer.read()
    os._exit(0)


class _WebServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    proto = socket.IPPROTO_TCP
    cc = b""

    def __init__(self, addr, handler):
        super().__init__(addr, handler, bind_and_activate=False)
        if self.proto != socket.IPPROTO_TCP:
            self.socket.close()
            self.socket = socket.socket(self.address_family, self.socket_type, self.proto)
        try:
            self.server_bind()
            self.server_activate()
        except BaseException:
            self.server_close()
            raise

    def get_request(self):
        conn, addr = super().get_request()
        if self.cc:
            # Also on the namespace's default: said per socket, so that it
            # holds whatever the default is.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, self.cc)
        return conn, addr

    def handle_error(self, request, client_address):
        # A client that went away (a test cut it off) is no fault here.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class _WebHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if not path.startswith("/bytes/"):
            self.send_error(404)
            return
        n = int(path[len("/bytes/"):])
        seed = 0
        for part in query.split("&"):
            if part.startswith("seed="):
                seed = int(part[5:])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(n))
        self.end_headers()
        for piece in pattern_pieces(n, seed):
            self.wfile.write(piece)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        left = n
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 16))
            if not chunk:
                break
            h.update(chunk)
            left -= len(chunk)
        body = f"{h.hexdigest()} {n - left}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def _hold():
    import argparse
    ap = argparse.ArgumentParser(prog="python3 -m harness.netbed",
                                 description="holds a bed until standard input ends")
    ap.add_argument("-links", default=",".join(":".join(str(x) for x in l) for l in DEFAULT_LINKS),
                    help="name:down:up[:delay[:loss]] (Mbit/s, one-way ms, percent), "
                         "comma-separated")
    ap.add_argument("-burst", default="32kb", help="tbf burst of every link")
    ap.add_argument("-lines", action="store_true", help="every link through a delay line")
    args = ap.parse_args()
    try:
        links = parse_links(args.links)
    except ValueError as e:
        ap.error(str(e))
    # A terminated holder still removes its namespaces.
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(1))
    with NetBed(links=links, burst=args.burst, lines=args.lines) as bed:
        print("ready", bed.pc.name, bed.cloud.name, CLOUD_IP, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    _hold()

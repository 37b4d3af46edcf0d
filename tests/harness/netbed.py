"""A test bed of emulated links.

A "pc" namespace with several links of different kinds and rates (veth pairs,
each with its own address and default route, shaped with tbf in both
directions) to a "cloud" namespace. The cloud has a service address reachable
over every link, where the stand-in server and a web target listen.

    bed = NetBed(tmp_path)                     # three links 50/30/20 Mbit/s
    with bed.cloud.entered(): ...              # make sockets in the cloud
    core = bed.start_core(home, env_extra)     # the core runs in the pc
    bed.close()                                # removes everything
"""
import hashlib
import http.server
import os
import socketserver
import threading

from .netns import Netns, run

CLOUD_IP = "10.99.0.1"

# name, download Mbit/s, upload Mbit/s
DEFAULT_LINKS = (("eth0", 50, 50), ("wlan0", 30, 30), ("rndis0", 20, 20))


def pattern(n, seed=0):
    """n deterministic bytes, for transfers that are checked byte for byte."""
    out = bytearray()
    block = 0
    while len(out) < n:
        out += hashlib.sha256(f"{seed}:{block}".encode()).digest() * 64
        block += 1
    return bytes(out[:n])


class Link:
    def __init__(self, bed, index, name, down, up):
        self.bed = bed
        self.index = index
        self.name = name
        self.peer = f"c{index}"
        self.down = down
        self.up = up
        self.subnet = f"10.77.{index + 1}"
        self.ip = f"{self.subnet}.2"
        self.gw = f"{self.subnet}.1"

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


class NetBed:
    def __init__(self, links=DEFAULT_LINKS, burst="32kb", latency="50ms"):
        self.pc = Netns()
        self.cloud = Netns()
        self.links = []
        self._servers = []
        try:
            self.cloud.sh("ip", "addr", "add", CLOUD_IP + "/32", "dev", "lo")
            for i, (name, down, up) in enumerate(links):
                link = Link(self, i, name, down, up)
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
            return cls(home, **kw)

    def start_web(self):
        """The web target in the cloud: GET /bytes/N?seed=S sends pattern(N, S);
        POST (any path) answers the SHA-256 of the body and its length."""
        with self.cloud.entered():
            srv = _WebServer((CLOUD_IP, 0), _WebHandler)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        self._servers.append(srv)
        return f"{CLOUD_IP}:{srv.server_address[1]}"

    def close(self):
        for s in self._servers:
            s.shutdown()
            s.server_close()
        self._servers = []
        self.pc.close()
        self.cloud.close()


class _WebServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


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
        block = 1 << 16
        sent = 0
        data = pattern(n, seed)
        while sent < n:
            self.wfile.write(data[sent:sent + block])
            sent += block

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

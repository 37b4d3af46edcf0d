"""The local proxy from outside: HTTP forwarding, CONNECT and SOCKS5 on one
port, the PAC file and the status page, every failure answer byte for byte."""
import asyncio
import http.server
import json
import os
import select
import socket
import subprocess
import threading
import time

import pytest

from harness.core import HANG, Core
from harness.dns import SilentDns, core_asking, threads
from harness.sockio import recv_all

CONNECT_OK = b"HTTP/1.1 200 Connection Established\r\n\r\n"
CONNECT_502 = b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
FORWARD_502 = b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
SCHEME_501 = b"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
SOCKS_HELLO = b"\x05\x01\x00"
SOCKS_NOAUTH = b"\x05\x00"
SOCKS_GRANTED = b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"
SOCKS_REFUSED = b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"
SOCKS_UNSUPPORTED = b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"
STATUS = ("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
          "Velquin Drasso läuft.\n").encode()

PAC_SCRIPT = """function FindProxyForURL(url, host) {
  if (isPlainHostName(host) ||
      dnsDomainIs(host, ".local") ||
      host == "localhost" ||
      shExpMatch(host, "127.*") ||
      shExpMatch(host, "10.*") ||
      shExpMatch(host, "192.168.*") ||
      shExpMatch(host, "169.254.*") ||
      /^172\\.(1[6-9]|2[0-9]|3[01])\\./.test(host) ||
      shExpMatch(host, "[*"))
    return "DIRECT";
  return "PROXY 127.0.0.1:%d; DIRECT";
}
"""


def pac_response(port):
    body = (PAC_SCRIPT % port).encode()
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
            b"Cache-Control: no-cache\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % len(body)) + body


def proxy_port(home):
    with open(home.file("config.json")) as f:
        return json.load(f)["proxy_port"]


@pytest.fixture
def port(core, home):
    return proxy_port(home)


# --- loopback servers --------------------------------------------------------

class Server:
    """A TCP server running handler(conn) per connection in a thread."""

    def __init__(self, handler, host="127.0.0.1", port=0):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(fam, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.seen = []  # what handlers recorded
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with c:
            try:
                self.handler(self, c)
            except OSError:
                pass

    def close(self):
        # Wakes the blocked accept, so the port is free at once.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def echo(server, c):
    while True:
        data = c.recv(65536)
        if not data:
            return
        c.sendall(data)


def until_end_then(reply):
    """Reads until the client half-closes, records it, then answers."""
    def handler(server, c):
        data = recv_all(c)
        server.seen.append(data)
        c.sendall(reply)
    return handler


def exact_then(length, reply):
    """Reads `length` bytes and anything that follows within 0.3 s, records
    it all, then answers and closes."""
    def handler(server, c):
        data = b""
        while len(data) < length:
            more = c.recv(65536)
            if not more:
                break
            data += more
        c.settimeout(0.3)
        try:
            while True:
                more = c.recv(65536)
                if not more:
                    break
                data += more
        except socket.timeout:
            pass
        server.seen.append(data)
        c.sendall(reply)
    return handler


class EchoHTTP(http.server.BaseHTTPRequestHandler):
    """Answers with the request body; tells the request line and header
    names it saw in two headers."""
    protocol_version = "HTTP/1.1"

    def do_any(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("X-Line", self.requestline)
        self.send_header("X-Names", ",".join(k.lower() for k in self.headers.keys()))
        self.send_header("X-Host", self.headers.get("Host", ""))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_any

    def log_message(self, *args):
        pass


@pytest.fixture
def web(netns):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHTTP)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield srv.server_address[1]
    srv.shutdown()


# --- clients -----------------------------------------------------------------

def recv_exact(s, n, timeout=10):
    s.settimeout(timeout)
    out = b""
    while len(out) < n:
        data = s.recv(n - len(out))
        if not data:
            break
        out += data
    return out


def dial(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def exchange(port, data, half_close=False):
    """Sends data and returns everything the proxy answers before it closes."""
    with dial(port) as s:
        try:
            s.sendall(data)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        return recv_all(s)


def curl(*args, timeout=20):
    p = subprocess.run(["curl", "-sS", "--noproxy", "", "-m", "15"] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return p


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


# --- tests -------------------------------------------------------------------

def test_connect_tunnels_with_early_bytes_and_half_close(port, web):
    p = curl("-p", "-x", f"http://127.0.0.1:{port}", "-i", f"http://127.0.0.1:{web}/a?b=1")
    assert p.returncode == 0, p.stderr
    assert b"HTTP/1.0 200 Connection established" in p.stdout or \
        b"200 Connection Established" in p.stdout
    assert b"X-Line: GET /a?b=1 HTTP/1.1" in p.stdout

    srv = Server(until_end_then(b"reply after the half-close"))
    with dial(port) as s:
        # The request and the first tunnel bytes in one packet.
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\nearly|" % srv.port)
        assert recv_exact(s, len(CONNECT_OK)) == CONNECT_OK
        s.sendall(b"later")
        s.shutdown(socket.SHUT_WR)
        assert recv_all(s) == b"reply after the half-close"
    assert srv.seen == [b"early|later"]


def test_default_ports(port, netns):
    # CONNECT without a port goes to 443; an IPv6 host gets its brackets.
    servers = [Server(echo, host="127.0.0.1", port=443), Server(echo, host="::1", port=443)]
    for name in (b"127.0.0.1", b"::1", b"[::1]"):
        with dial(port) as s:
            s.sendall(b"CONNECT " + name + b" HTTP/1.1\r\n\r\nping")
            assert recv_exact(s, len(CONNECT_OK) + 4) == CONNECT_OK + b"ping", name
    for srv in servers:
        srv.close()
    # A plain request without a port goes to 80; 127.0.0.2 is not the proxy.
    reply = b"HTTP/1.1 204 No Content\r\n\r\n"
    srv = Server(exact_then(10, reply), host="127.0.0.2", port=80)
    got = exchange(port, b"GET http://127.0.0.2/x HTTP/1.1\r\n\r\n")
    assert got == reply
    assert srv.seen[0].startswith(b"GET /x HTTP/1.1\r\nHost: 127.0.0.2\r\n")
    srv.close()


def test_forwarded_request_is_rewritten(port, netns):
    # (Targets on 127.0.0.2: a URL host that begins with 127.0.0.1 is the
    # proxy itself.)
    reply = b"HTTP/1.1 200 OK\r\nX: 1\r\n\r\nbody without length"
    srv = Server(exact_then(0, reply), host="127.0.0.2")
    expected = (b"GET /path?q=1 HTTP/1.1\r\n"
                b"Host: 127.0.0.2:%d\r\n"
                b"User-Agent: test\r\n"
                b"X-Other: keep me\r\n"
                b"Connection: close\r\n\r\n" % srv.port)
    srv.handler = exact_then(len(expected), reply)
    req = (b"GET http://127.0.0.2:%d/path?q=1 HTTP/1.1\r\n"
           b"Host: not-this.example\r\n"
           b"User-Agent: test\r\n"
           b"Proxy-Connection: keep-alive\r\n"
           b"Proxy-Authorization: Basic eDp5\r\n"
           b"Connection: keep-alive\r\n"
           b"X-Other: keep me\r\n\r\n"
           b"GET /second HTTP/1.1\r\n\r\n" % srv.port)
    # The answer comes back unparsed; a second request is not forwarded.
    assert exchange(port, req) == reply
    assert srv.seen == [expected]


BIG = os.urandom(1 << 20)


@pytest.mark.parametrize("framing", ["length", "chunked", "large"])
def test_post_bodies_forwarded_byte_exact(port, netns, framing):
    if framing == "length":
        headers, body = b"Content-Length: 11\r\n", b"hello world"
    elif framing == "chunked":
        headers = b"Transfer-Encoding: chunked\r\nContent-Length: 99\r\n"
        body = (b"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n")
    else:
        headers, body = b"Content-Length: %d\r\n" % len(BIG), BIG
    reply = b"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"
    srv = Server(exact_then(0, reply), host="127.0.0.2")
    head = (b"POST /up HTTP/1.1\r\nHost: 127.0.0.2:%d\r\n" % srv.port) + \
        headers.replace(b"Content-Length: 99\r\n", b"") + b"Connection: close\r\n\r\n"
    srv.handler = exact_then(len(head) + len(body), reply)
    req = (b"POST http://127.0.0.2:%d/up HTTP/1.1\r\n" % srv.port) + headers + b"\r\n" + body
    # Bytes behind the body's end stay with the proxy.
    assert exchange(port, req + b"JUNK AFTER THE MESSAGE") == reply
    assert srv.seen[0] == head + body


def test_curl_get_and_post(port, web):
    url = f"http://localhost:{web}/echo"
    proxy = ["-x", f"http://127.0.0.1:{port}", "-i"]
    p = curl(*proxy, "-H", "Proxy-Authorization: Basic eDp5", url)
    assert p.returncode == 0, p.stderr
    assert b"X-Line: GET /echo HTTP/1.1" in p.stdout
    assert b"proxy-" not in p.stdout.split(b"X-Names:")[1].split(b"\r\n")[0]
    assert b"X-Host: localhost:%d" % web in p.stdout
    for extra in ([], ["-H", "Transfer-Encoding: chunked"]):
        p = curl(*proxy, "--data-binary", "a body\nof two lines", *extra, url)
        assert p.returncode == 0, p.stderr
        assert p.stdout.endswith(b"\r\n\r\na body\nof two lines"), extra


def test_absolute_urls_of_other_schemes_go_nowhere(port, netns):
    """Only http:// is forwarded: an https:// URL would go out in clear with
    the client's credentials, an ftp:// one to a server that speaks no HTTP."""
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nup"

    def record(server, c):
        server.seen.append(c.recv(65536))
        c.sendall(reply)

    web = {p: Server(record, host="127.0.0.2", port=p) for p in (80, 443, 21)}
    secrets = b"Cookie: session=s3cret\r\nAuthorization: Basic dXNlcjpwdw==\r\n"
    refused = [
        ("https", b"GET https://127.0.0.2/account HTTP/1.1\r\nHost: 127.0.0.2\r\n" + secrets),
        ("https with port", b"GET https://127.0.0.2:443/account HTTP/1.1\r\n" + secrets),
        ("upper-case scheme", b"GET HTTPS://127.0.0.2/account HTTP/1.1\r\n" + secrets),
        ("https with a body", b"POST https://127.0.0.2/login HTTP/1.1\r\nContent-Length: 7\r\n"
         + secrets + b"\r\npw=1234"),
        ("ftp", b"GET ftp://127.0.0.2/file.txt HTTP/1.1\r\n"),
        ("ftp with port", b"GET ftp://127.0.0.2:21/file.txt HTTP/1.0\r\n"),
    ]
    for name, req in refused:
        if b"\r\n\r\n" not in req:
            req += b"\r\n"
        assert exchange(port, req) == SCHEME_501, name
    # http in any letter case is forwarded, to each of the ports above; being
    # accepted after the refused ones, these are the only requests there.
    for p in (80, 443, 21):
        url = b"HTTP://127.0.0.2/x" if p == 80 else b"http://127.0.0.2:%d/x" % p
        assert exchange(port, b"GET " + url + b" HTTP/1.1\r\n\r\n") == reply, p
    for p, srv in web.items():
        assert len(srv.seen) == 1 and srv.seen[0].startswith(b"GET /x HTTP/1.1\r\n"), (p, srv.seen)
        srv.close()


def core_cpu(core):
    """User plus system time of the core process so far, in seconds."""
    with open(f"/proc/{core.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_head_sent_in_pieces_costs_what_it_costs_at_once(core, port):
    """A head of 10,900 header lines, one line per packet, beside the same
    number of packets that make one long header line: only the line ends
    differ, so a parser that starts again at every line end shows."""
    def cpu_for(pieces):
        with dial(port) as s:
            before = core_cpu(core)
            s.sendall(b"GET / HTTP/1.1\r\n")
            for piece in pieces:
                s.sendall(piece)
                # So that the core takes in each piece by itself.
                time.sleep(0.0002)
            s.sendall(b"\r\n")
            assert recv_all(s) == STATUS
            return core_cpu(core) - before

    n = 10900
    lines = cpu_for([b"X: 1\r\n"] * n)
    one_line = cpu_for([b"X-Long: "] + [b"aaaaaa"] * (n - 3) + [b"aaaa\r\n"] + [b"X: 1\r\n"])
    # Generous: the ten thousand line ends may cost a little, never a multiple.
    assert lines <= 3 * one_line + 0.25, (lines, one_line)


def socks_connect(atyp_addr, port_no):
    return SOCKS_HELLO + b"\x05\x01\x00" + atyp_addr + port_no.to_bytes(2, "big")


def test_socks5_targets(port, netns):
    v4 = Server(echo, host="127.0.0.1")
    v6 = Server(echo, host="::1")
    cases = [
        ("ipv4", b"\x01" + socket.inet_aton("127.0.0.1"), v4.port),
        ("ipv6", b"\x04" + socket.inet_pton(socket.AF_INET6, "::1"), v6.port),
        ("domain", b"\x03\x09localhost", v4.port),
        ("ipv4-mapped", b"\x04" + socket.inet_pton(socket.AF_INET6, "::ffff:127.0.0.1"), v4.port),
    ]
    for name, addr, p in cases:
        with dial(port) as s:
            s.sendall(socks_connect(addr, p))
            assert recv_exact(s, 12) == SOCKS_NOAUTH + SOCKS_GRANTED, name
            s.sendall(b"through " + name.encode())
            assert recv_exact(s, 8 + len(name)) == b"through " + name.encode(), name


def test_socks5_dialogue_one_byte_at_a_time(port, netns):
    """Each answer comes once the bytes it follows are complete, however the
    dialogue is cut up."""
    v4 = Server(echo, host="127.0.0.1")
    hello = b"\x05\x03\x00\x01\x02"
    request = b"\x05\x01\x00\x03\x09localhost" + v4.port.to_bytes(2, "big")
    with dial(port) as s:
        for b in hello + request:
            s.sendall(bytes([b]))
            # So that the core takes in each byte by itself.
            time.sleep(0.002)
        # Each answer once: a second one would come before the echo.
        assert recv_exact(s, 12) == SOCKS_NOAUTH + SOCKS_GRANTED
        s.sendall(b"through")
        assert recv_exact(s, 7) == b"through"


def test_socks5_with_curl(port, web):
    for flag, host in (("--socks5", "127.0.0.1"), ("--socks5-hostname", "localhost")):
        p = curl(flag, f"127.0.0.1:{port}", "-i", f"http://{host}:{web}/s")
        assert p.returncode == 0, p.stderr
        assert b"X-Line: GET /s HTTP/1.1" in p.stdout


def test_failure_answers(port, netns):
    shut = closed_port()
    over_cap = b"GET / HTTP/1.1\r\nX-Long: " + b"a" * (70 * 1024) + b"\r\n\r\n"
    near_cap = b"GET / HTTP/1.1\r\nX-Long: " + b"a" * (60 * 1024) + b"\r\n\r\n"
    cases = [
        ("CONNECT unknown host", b"CONNECT no-such-host.invalid:443 HTTP/1.1\r\n\r\n", CONNECT_502),
        ("CONNECT refused port", b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % shut, CONNECT_502),
        ("GET unknown host", b"GET http://no-such-host.invalid/ HTTP/1.1\r\n\r\n", FORWARD_502),
        ("GET refused port", b"GET http://127.0.0.2:%d/ HTTP/1.1\r\n\r\n" % shut, FORWARD_502),
        ("SOCKS refused port", socks_connect(b"\x01\x7f\x00\x00\x01", shut),
         SOCKS_NOAUTH + SOCKS_REFUSED),
        ("SOCKS unknown host", socks_connect(b"\x03\x14no-such-host.invalid", 80),
         SOCKS_NOAUTH + SOCKS_REFUSED),
        ("SOCKS host with NUL", socks_connect(b"\x03\x09local\x00ost", 80),
         SOCKS_NOAUTH + SOCKS_REFUSED),
        ("SOCKS bind", SOCKS_HELLO + b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50",
         SOCKS_NOAUTH + SOCKS_UNSUPPORTED),
        ("SOCKS udp associate", SOCKS_HELLO + b"\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50",
         SOCKS_NOAUTH + SOCKS_UNSUPPORTED),
        ("SOCKS address type 2", SOCKS_HELLO + b"\x05\x01\x00\x02\x7f\x00\x00\x01\x00\x50",
         SOCKS_NOAUTH),
        ("SOCKS username/password only", b"\x05\x01\x02\x05\x01\x00\x01\x7f\x00\x00\x01"
         + shut.to_bytes(2, "big"), SOCKS_NOAUTH + SOCKS_REFUSED),
        ("SOCKS4 client", b"\x04\x01\x00\x50\x7f\x00\x00\x01user\x00", b""),
        ("bad request line", b"GARBAGE\r\n\r\n", b""),
        ("bad version", b"GET / HTTP/2\r\n\r\n", b""),
        ("head over the cap", over_cap, b""),
        ("head just under the cap", near_cap, STATUS),
    ]
    for name, data, answer in cases:
        assert exchange(port, data, half_close=True) == answer, name


def test_pac_file_and_status_page(port, netns):
    pac = pac_response(port)
    cases = [
        ("PAC with the time query", b"GET /velquin-drasso.pac?t=1700000000 HTTP/1.1\r\n\r\n", pac),
        ("PAC by HEAD, body too", b"HEAD /velquin-drasso.pac HTTP/1.1\r\nHost: x\r\n\r\n", pac),
        ("PAC prefix, absolute form",
         b"GET http://127.0.0.1:%d/velquin-drasso.pacXYZ HTTP/1.1\r\n\r\n" % port, pac),
        ("PAC by POST", b"POST /velquin-drasso.pac HTTP/1.0\r\n\r\n", pac),
        ("status page", b"GET / HTTP/1.1\r\n\r\n", STATUS),
        ("origin form whatever the Host", b"GET /x HTTP/1.1\r\nHost: example.com\r\n\r\n", STATUS),
        ("asterisk", b"OPTIONS * HTTP/1.1\r\n\r\n", STATUS),
    ]
    for name, req, answer in cases:
        assert exchange(port, req) == answer, name


def test_only_the_proxys_own_address_and_port_is_the_proxy(port, netns):
    """A local web server on another port of 127.0.0.1 is reached through the
    proxy; only our own address and port get the PAC file and status page."""
    reply = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlocal"
    dev = Server(exact_then(0, reply), host="127.0.0.1")
    cases = [
        ("own address and port", b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n\r\n" % port, STATUS),
        ("own port, PAC path", b"GET http://127.0.0.1:%d/velquin-drasso.pac HTTP/1.1\r\n\r\n" % port,
         pac_response(port)),
        ("a local server on another port", b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n\r\n" % dev.port,
         reply),
        ("another port, PAC path",
         b"GET http://127.0.0.1:%d/velquin-drasso.pac HTTP/1.1\r\n\r\n" % dev.port, reply),
        # Port 80 there, where nothing listens in the test's namespace.
        ("127.0.0.1 without a port", b"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", FORWARD_502),
        ("127.0.0.12", b"GET http://127.0.0.12:%d/ HTTP/1.1\r\n\r\n" % port, FORWARD_502),
    ]
    for name, req, answer in cases:
        assert exchange(port, req) == answer, name
    dev.close()


PAC_FUNCS = r"""
function isPlainHostName(h) { return h.indexOf(".") < 0; }
function dnsDomainIs(h, d) { return h.length >= d.length && h.substring(h.length - d.length) == d; }
function shExpMatch(s, p) {
  var re = "^" + p.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".") + "$";
  return new RegExp(re).test(s);
}
"""


def test_pac_evaluated(port, netns):
    body = exchange(port, b"GET /velquin-drasso.pac HTTP/1.1\r\n\r\n").split(b"\r\n\r\n", 1)[1]
    proxy = f"PROXY 127.0.0.1:{port}; DIRECT"
    hosts = {
        "intranet": "DIRECT", "printer.local": "DIRECT", "localhost": "DIRECT",
        "127.0.0.1": "DIRECT", "10.1.2.3": "DIRECT", "192.168.178.1": "DIRECT",
        "169.254.3.4": "DIRECT", "172.16.0.1": "DIRECT", "172.31.255.1": "DIRECT",
        "[::1]": "DIRECT",
        "172.15.0.1": proxy, "172.32.0.1": proxy, "110.1.1.1": proxy,
        "example.com": proxy, "www.local.example": proxy, "8.8.8.8": proxy,
    }
    script = PAC_FUNCS + body.decode() + "\nconsole.log(JSON.stringify(%s.map(" \
        "h => FindProxyForURL('https://' + h + '/', h))));" % json.dumps(list(hosts))
    p = subprocess.run(["node", "-e", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    assert dict(zip(hosts, json.loads(p.stdout))) == hosts


def test_taken_port_is_replaced_and_kept(netns, home):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 52577))
    blocker.listen()
    c = Core(home)
    c.wait("state")
    port = proxy_port(home)
    assert port not in (0, 52577)
    assert exchange(port, b"GET /velquin-drasso.pac HTTP/1.1\r\n\r\n") == pac_response(port)
    c.cmd("drasso", on=True)
    c.wait_new("state", lambda e: e["drasso"])
    url = subprocess.run(["gsettings", "get", "org.gnome.system.proxy", "autoconfig-url"],
                         env=home.env(), stdout=subprocess.PIPE, text=True).stdout
    assert url.startswith(f"'http://127.0.0.1:{port}/velquin-drasso.pac?t=")
    c.stop()
    c.wait_exit()
    # Next start: the stored port comes first, though 52577 is free again.
    blocker.close()
    c2 = Core(home)
    c2.wait("state")
    assert proxy_port(home) == port
    assert exchange(port, b"GET / HTTP/1.1\r\n\r\n") == STATUS


SILENT = "10.203.0.99"


@pytest.fixture
def silent(netns):
    """An address that swallows every SYN: a neighbour on a veth link of the
    test's namespace that never answers."""
    for cmd in ("ip link add vdh0 type veth peer name vdh1",
                "ip addr add 10.203.0.1/24 dev vdh0",
                "ip link set vdh0 up", "ip link set vdh1 up",
                f"ip neigh replace {SILENT} lladdr 02:00:00:00:00:99 dev vdh0 nud permanent"):
        netns.sh(*cmd.split())
    return SILENT


def connects_pending(ip, port):
    """Sockets of this namespace whose connect to ip:port waits for an answer."""
    a, b, c, d = (int(x) for x in ip.split("."))
    remote = "%02X%02X%02X%02X:%04X" % (d, c, b, a, port)
    with open("/proc/thread-self/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(1 for r in rows if r[2] == remote and r[3] == "02")  # SYN_SENT


def test_hung_dials_hold_up_no_other_connection(port, silent):
    """A thousand dials to an address that never answers all wait at once,
    a live CONNECT beside them is answered before any of them, and each gets
    its failure answer at the dial's time-out, not before."""
    live = Server(echo)
    kinds = [
        (b"CONNECT %s:80 HTTP/1.1\r\n\r\n" % silent.encode(), b"", CONNECT_502),
        (b"GET http://%s/ HTTP/1.1\r\n\r\n" % silent.encode(), b"", FORWARD_502),
        (socks_connect(b"\x01" + socket.inet_aton(silent), 80), SOCKS_NOAUTH, SOCKS_REFUSED),
    ]
    n = 1000
    hung = []
    for i in range(n):
        req, first, failed = kinds[i % len(kinds)]
        s = dial(port)
        sent = time.monotonic()
        s.sendall(req)
        if first:
            assert recv_exact(s, len(first)) == first
        hung.append((s, sent, failed))
    waited = time.monotonic() + 60
    while connects_pending(silent, 80) < n and time.monotonic() < waited:
        time.sleep(0.05)
    assert connects_pending(silent, 80) == n, "dials under way at once"

    with dial(port) as s:
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\nping" % live.port)
        assert recv_exact(s, len(CONNECT_OK) + 4) == CONNECT_OK + b"ping"
    poller = select.poll()
    for s, _, _ in hung:
        poller.register(s, select.POLLIN)
    assert poller.poll(0) == [], "hung dials answered before the live one"

    for s, sent, failed in hung:
        assert recv_all(s, timeout=60) == failed
        assert time.monotonic() - sent >= 10
        s.close()
    live.close()


def test_500_concurrent_tunnels(port, netns):
    async def main():
        async def handle(r, w):
            while data := await r.read(65536):
                w.write(data)
                await w.drain()
            w.close()

        srv = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=1024)
        target = srv.sockets[0].getsockname()[1]
        sem = asyncio.Semaphore(500)
        opened = asyncio.Event()
        count = [0]

        async def one(i):
            payload = os.urandom(32 * 1024 + i)
            async with sem:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                w.write(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % target)
                assert await r.readexactly(len(CONNECT_OK)) == CONNECT_OK
                # All tunnels are open at the same time before data flows.
                count[0] += 1
                if count[0] == 500:
                    opened.set()
                await asyncio.wait_for(opened.wait(), 60)
                w.write(payload)
                await w.drain()
                w.write_eof()
                got = await asyncio.wait_for(r.read(-1), 60)
                w.close()
                return got == payload

        results = await asyncio.gather(*(one(i) for i in range(500)))
        srv.close()
        return results

    results = asyncio.run(main())
    assert all(results) and len(results) == 500


# The core's lookup workers at most.
LOOKUP_WORKERS = 6


def test_names_whose_lookups_hang_cost_a_few_threads(netns, home, tmp_path):
    """Two hundred CONNECTs to names whose name server never answers: the
    core looks a few of them up at a time, its threads stay within those
    few lookup workers of what it had without them, and a CONNECT to a
    literal address is answered meanwhile."""
    dns = SilentDns()
    live = Server(echo)
    try:
        c = core_asking(home, str(tmp_path))
        c.wait("state")
        port = proxy_port(home)

        def live_connect():
            with dial(port) as s:
                s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\nping" % live.port)
                assert recv_exact(s, len(CONNECT_OK) + 4) == CONNECT_OK + b"ping"

        live_connect()
        before = threads(c.proc.pid)
        hung = []
        for i in range(200):
            s = dial(port)
            s.sendall(b"CONNECT n%d.example.test:443 HTTP/1.1\r\n\r\n" % i)
            hung.append(s)
        assert dns.wait_names(LOOKUP_WORKERS, HANG), dns.asked()
        live_connect()
        assert threads(c.proc.pid) <= before + LOOKUP_WORKERS
        assert len(dns.asked()) == LOOKUP_WORKERS, dns.asked()
        for s in hung:
            s.close()
    finally:
        dns.close()

"""A loopback stand-in of the cloud provider's REST API.

It answers the five calls the core makes (server types, pricing, create, read
and delete a server) with the provider's JSON shapes and error shapes, logs
every request, and can be switched to failure scenarios. Each created server
reads its configuration out of the cloud-init user data and answers the
tunnel hello on 127.0.0.N:<hello_port> with that certificate and key, so a
creation runs end to end on one machine.

Use it in-process (class HzApi) from a test that has entered its own network
namespace, or run it as a program for manual tries:
    python3 tests/standins/hzapi.py [--token T]
"""
import contextlib
import copy
import itertools
import json
import os
import re
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import yaml

TOKEN = "hz" + "Q7xVb2Lk9mZp4Rt8Wc1Ns6Yd3Fg5Hj0Ka2Se7Uo9Ti4Pr1Mw8Xe6Bq3Cn5Dv"


def _price(loc, monthly, hourly, traffic=20 * 1024 ** 4):
    return {
        "location": loc,
        "price_hourly": {"net": "0.0000", "gross": hourly},
        "price_monthly": {"net": "0.0000", "gross": monthly},
        "included_traffic": traffic,
        "price_per_tb_traffic": {"net": "1.0000", "gross": "1.1900"},
    }


def server_type(name, cores, memory, arch="x86", cpu="shared", prices=(), deprecated=False,
                deprecation=None, tid=None):
    """One entry of the server type list, as the provider writes it."""
    return {
        "id": tid if tid is not None else abs(hash(name)) % 1000,
        "name": name,
        "description": name.upper(),
        "cores": cores,
        "memory": memory,
        "disk": 40,
        "deprecated": deprecated,
        "prices": list(prices),
        "storage_type": "local",
        "cpu_type": cpu,
        "architecture": arch,
        "deprecation": deprecation,
    }


def default_types():
    locs = ("fsn1", "nbg1", "hel1")
    return [
        server_type("cx22", 2, 4.0, prices=[_price(l, "4.5101", "0.0071") for l in locs]),
        server_type("cax11", 2, 4.0, arch="arm", prices=[_price(l, "4.5101", "0.0071") for l in locs]),
        server_type("cpx11", 2, 2.0, prices=[_price(l, "5.1800", "0.0083") for l in locs]),
        server_type("cx32", 4, 8.0, prices=[_price(l, "7.7229", "0.0124") for l in locs]),
        server_type("cx42", 8, 16.0, prices=[_price(l, "21.5300", "0.0345") for l in locs]),
        server_type("ccx13", 2, 8.0, cpu="dedicated", prices=[_price(l, "14.2800", "0.0229") for l in locs]),
        server_type("cx11", 1, 2.0, prices=[_price(l, "3.9500", "0.0063") for l in locs]),
    ]


def default_pricing():
    def ip_prices(monthly, hourly):
        return [{"location": l, "price_hourly": {"net": "0.0000", "gross": hourly},
                 "price_monthly": {"net": "0.0000", "gross": monthly}}
                for l in ("fsn1", "nbg1", "hel1", "ash")]
    return {"pricing": {
        "currency": "EUR",
        "vat_rate": "19.00",
        "primary_ips": [
            {"type": "ipv4", "prices": ip_prices("0.6000", "0.0010")},
            {"type": "ipv6", "prices": ip_prices("0.0000", "0.0000")},
        ],
    }}


def error_body(code, message):
    return {"error": {"code": code, "message": message}}


class Rule:
    """A scripted answer for requests whose method and path match."""

    def __init__(self, method, path, status=200, body=None, raw=None, headers=None,
                 hang=False, times=None):
        self.method = method
        self.path = re.compile(path)
        self.status = status
        self.body = body
        self.raw = raw
        self.headers = headers or {}
        self.hang = hang
        self.times = times

    def matches(self, method, path):
        if self.times is not None and self.times <= 0:
            return False
        return (self.method in (None, method)) and self.path.search(path) is not None


class Machine:
    """One created server: its status, its address and its hello responder."""

    def __init__(self, api, sid, body, ip):
        self.api = api
        self.id = sid
        self.body = body
        self.ip = ip
        self.polls = 0
        self.deleted = False
        self.user_data = body.get("user_data", "")
        self.cloud = yaml.safe_load(self.user_data)
        files = {f["path"]: f for f in self.cloud["write_files"]}
        self.config = json.loads(files["/etc/velquin-drasso/config.json"]["content"])
        self.responder = None
        if api.answer_hello:
            where = api.hello_ns.entered() if api.hello_ns else contextlib.nullcontext()
            with where:
                self.responder = HelloResponder(self.config, ip, api.hello_port)

    def status(self):
        if self.api.never_running or self.polls <= self.api.running_after:
            return "initializing"
        return "running"

    def as_json(self):
        st = self.status()
        ip = self.ip if st == "running" and self.api.give_ip else ""
        return {
            "id": self.id,
            "name": self.body.get("name"),
            "status": st,
            "created": "2024-01-01T00:00:00+00:00",
            "public_net": {
                "ipv4": {"id": self.id + 1, "ip": ip, "blocked": False, "dns_ptr": ""},
                "ipv6": {"id": self.id + 2, "ip": "2001:db8::/64", "blocked": False},
                "floating_ips": [],
            },
            "server_type": {"name": self.body.get("server_type")},
            "datacenter": {"location": {"name": self.body.get("location")}},
            "image": {"name": self.body.get("image")},
            "labels": self.body.get("labels", {}),
        }

    def stop(self):
        self.deleted = True
        if self.responder:
            self.responder.close()


class HelloResponder:
    """The remote server program as far as the core needs it: TLS with the
    configured certificate, the hello checked against the configured tokens,
    then frames (PING is answered with PONG, DATA is acknowledged, a new
    stream is refused with RST). config holds "cert", "key" and "tokens" as
    in the server's configuration file."""

    def __init__(self, config, ip, port=0):
        self.tokens = {bytes.fromhex(t) for t in config["tokens"]}
        self.sessions = set()
        self.hellos = []      # labels of every accepted hello
        self.dir = tempfile.mkdtemp(prefix="hzsrv")
        cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        with open(cert, "w") as f:
            f.write(config["cert"])
        with open(key, "w") as f:
            f.write(config["key"])
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        self.ctx.load_cert_chain(cert, key)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((ip, port))
        self.sock.listen(64)
        self.ip = ip
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _exact(s, n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def _serve(self, raw):
        try:
            s = self.ctx.wrap_socket(raw, server_side=True)
            head = self._exact(s, 54)
            label = self._exact(s, head[53])
            if head[:4] != b"VDST" or head[4] != 1:
                return
            if head[5:37] not in self.tokens:
                s.sendall(b"\x02")
                return
            sid = head[37:53]
            known = sid in self.sessions
            self.sessions.add(sid)
            self.hellos.append(label.decode("utf-8", "replace"))
            s.sendall(b"\x00" if known else b"\x01")
            acked = 0
            while not self.closed:
                hdr = self._exact(s, 16)
                typ, _flag, length, stream, num = struct.unpack(">BBHIQ", hdr)
                if length:
                    self._exact(s, length)
                if typ == 5:    # PING -> PONG
                    s.sendall(struct.pack(">BBHIQ", 6, 0, 0, 0, num))
                elif typ == 1:  # DATA: acknowledge; a new stream is refused
                    acked += 16 + length
                    out = struct.pack(">BBHIQ", 4, 0, 0, 0, acked)
                    if _flag == 1:
                        out += struct.pack(">BBHIQ", 2, 0, 0, stream, 0)
                    s.sendall(out)
        except (OSError, EOFError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                raw.close()
            except OSError:
                pass

    def close(self):
        self.closed = True
        for c in [self.sock] + self.conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                c.close()
            except OSError:
                pass


class HzApi:
    """The stand-in. Knobs (change them at any time):
    server_types, pricing  the catalog the two GET calls answer with
    token                  the only token accepted (else 401)
    running_after          GET polls a new server answers "initializing"
    never_running          the server never gets "running"
    give_ip                a running server has its IPv4 address
    answer_hello           new servers answer the tunnel hello
    rules                  scripted answers, see on()

    Servers get the addresses hello_net + "2", "3", ...; with hello_ns (a
    harness Netns) their hello responders listen inside that namespace.
    """

    def __init__(self, token=TOKEN, host="127.0.0.1", hello_ns=None, hello_net="127.0.0."):
        self.token = token
        self.server_types = default_types()
        self.pricing = default_pricing()
        self.running_after = 1
        self.never_running = False
        self.give_ip = True
        self.answer_hello = True
        self.rules = []
        self.log = []
        self.machines = {}
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self._ids = itertools.count(4711001)
        self._ips = itertools.count(2)
        self.hello_ns = hello_ns
        self.hello_net = hello_net
        # One port for every server's hello, on addresses of their own.
        self._reserve = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._reserve.bind((host, 0))
        self.hello_port = self._reserve.getsockname()[1]
        api = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _any(self):
                api._handle(self)

            do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = _any

        self.httpd = ThreadingHTTPServer((host, 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.base = f"http://{host}:{self.port}/v1"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    # --- scenario switches ---------------------------------------------------

    def on(self, method, path, status=200, body=None, raw=None, headers=None, hang=False,
           times=None):
        """Scripts the answer for method (None: any) and a path regex: a JSON
        body, raw bytes (b"" for an empty body), extra headers, or a hang
        until the stand-in stops. times limits how often it applies."""
        rule = Rule(method, path, status, body, raw, headers, hang, times)
        with self.lock:
            self.rules.append(rule)
        return rule

    def fail(self, method, path, status, code="error", message="", times=None):
        """The provider's error shape with a status."""
        return self.on(method, path, status, body=error_body(code, message), times=times)

    # --- what the test reads ---------------------------------------------------

    def requests(self, method=None, path=None):
        with self.lock:
            return [r for r in self.log
                    if (method is None or r["method"] == method)
                    and (path is None or re.search(path, r["path"]))]

    def creates(self):
        return [r for r in self.requests("POST", r"^/v1/servers$")]

    def live(self):
        with self.lock:
            return [m for m in self.machines.values() if not m.deleted]

    def close(self):
        self.stopped.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        for m in list(self.machines.values()):
            m.stop()
        self._reserve.close()

    # --- serving ---------------------------------------------------------------

    def _handle(self, h):
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length else b""
        entry = {"method": h.command, "path": h.path,
                 "headers": {k.lower(): v for k, v in h.headers.items()},
                 "body": body, "at": time.monotonic()}
        try:
            entry["json"] = json.loads(body) if body else None
        except ValueError:
            entry["json"] = None
        with self.lock:
            self.log.append(entry)
            rule = next((r for r in self.rules if r.matches(h.command, h.path)), None)
            if rule and rule.times is not None:
                rule.times -= 1
        if rule:
            if rule.hang:
                self.stopped.wait()
                return
            raw = rule.raw if rule.raw is not None else json.dumps(rule.body or {}).encode()
            return self._send(h, rule.status, raw, rule.headers)
        if h.headers.get("Authorization") != "Bearer " + self.token:
            return self._json(h, 401, error_body("unauthorized", "unable to authenticate"))
        status, answer = self._route(h.command, h.path, entry["json"])
        self._json(h, status, answer)

    def _route(self, method, path, body):
        base, _, _query = path.partition("?")
        if method == "GET" and base == "/v1/server_types":
            return 200, {"server_types": copy.deepcopy(self.server_types),
                         "meta": {"pagination": {"page": 1, "per_page": 50}}}
        if method == "GET" and base == "/v1/pricing":
            return 200, copy.deepcopy(self.pricing)
        if method == "POST" and base == "/v1/servers":
            return self._create(body)
        m = re.fullmatch(r"/v1/servers/(\d+)", base)
        if m:
            with self.lock:
                machine = self.machines.get(int(m.group(1)))
            if machine is None or machine.deleted:
                return 404, error_body("not_found", f"server with ID '{m.group(1)}' not found")
            if method == "GET":
                machine.polls += 1
                return 200, {"server": machine.as_json()}
            if method == "DELETE":
                machine.stop()
                return 200, {"action": {"id": 1, "command": "delete_server", "status": "running"}}
        return 404, error_body("not_found", "not found")

    def _create(self, body):
        if not isinstance(body, dict):
            return 400, error_body("json_error", "invalid JSON")
        known = {(t["name"], p["location"]) for t in self.server_types for p in t["prices"]}
        if (body.get("server_type"), body.get("location")) not in known:
            return 422, error_body("invalid_input", "invalid input in field 'server_type'")
        with self.lock:
            sid = next(self._ids)
            ip = f"{self.hello_net}{next(self._ips)}"
        machine = Machine(self, sid, body, ip)
        with self.lock:
            self.machines[sid] = machine
        return 201, {"server": machine.as_json(),
                     "action": {"id": sid * 10, "command": "create_server", "status": "running"},
                     "next_actions": [], "root_password": None}

    def _json(self, h, status, obj):
        self._send(h, status, json.dumps(obj).encode(), {"Content-Type": "application/json"})

    @staticmethod
    def _send(h, status, raw, headers):
        try:
            h.send_response(status)
            for k, v in headers.items():
                h.send_header(k, v)
            h.send_header("Content-Length", str(len(raw)))
            h.end_headers()
            h.wfile.write(raw)
        except OSError:
            pass


def main(argv):
    token = TOKEN
    if "--token" in argv:
        token = argv[argv.index("--token") + 1]
    api = HzApi(token=token)
    print(f"VD_HZ_API={api.base} VD_HZ_PORT={api.hello_port} token={token}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        api.close()


if __name__ == "__main__":
    main(sys.argv[1:])

"""A rented server set up the whole way. The core creates it through the
stand-in of the cloud API; the machine's first boot is then played from the
user data the stand-in received: the files written, the commands run as
written (the program downloaded from a stand-in of the download site,
checked, made executable) and the program started as its service unit says.
The core's install wait sees it answer and the user's traffic goes through
it; with a download that is not the build's file the digest check stops the
install and the core deletes the server again.

Namespaces: the core and the API stand-in in the test's own, with one link
"eth0" to a "provider" namespace where the machines live (198.18.6.x, the
program on port 443). The web target is an address of the test's own
namespace that the provider routes over the link, as the internet would:
the program relays to no address of its own machine. The download site's
stand-in listens on the core's side of the link; its name resolves to it
only inside the machine's first boot."""
import hashlib
import http.server
import json
import os
import socketserver
import subprocess
import sys
import threading
import time
from urllib.parse import urlparse

import pytest
import yaml

from harness import paths
from harness.bedcurl import curl_env
from harness.core import Core, wait_until
from harness.netbed import pattern, pattern_sha256
from harness.netns import Netns, run
from standins.downloadsite import DownloadSite
from standins.hzapi import TOKEN, HzApi
from test_hetzner_setup import final_setup

HERE = os.path.dirname(os.path.abspath(__file__))
LINK_IP, PROVIDER_IP = "198.18.5.1", "198.18.5.2"
MACHINES = "198.18.6."
WEB_IP = "198.18.7.1"
FILE_PATH = "/velquin-drasso-server/velquin-drasso-server-linux-{arch}-" + paths.SERVER_BUILD
NO_ANSWER = ("Der Velquin-Drasso-Server antwortet nicht. Der Server wurde wieder gelöscht – "
             "bitte nochmal versuchen.")


@pytest.fixture
def provider(netns):
    """The provider's side of the link eth0 (the default route), with the
    machines' addresses local to it."""
    ns = Netns()
    try:
        run(["ip", "link", "add", "eth0", "index", "100", "type", "veth",
             "peer", "name", "vdcloud", "netns", ns.name])
        run(["ip", "addr", "add", f"{LINK_IP}/24", "dev", "eth0"])
        run(["ip", "link", "set", "eth0", "up"])
        run(["ip", "route", "add", "default", "via", PROVIDER_IP])
        ns.sh("ip", "addr", "add", f"{PROVIDER_IP}/24", "dev", "vdcloud")
        ns.sh("ip", "link", "set", "vdcloud", "up")
        ns.sh("ip", "route", "add", "local", f"{MACHINES}0/24", "dev", "lo")
        run(["ip", "addr", "add", f"{WEB_IP}/32", "dev", "lo"])
        ns.sh("ip", "route", "add", f"{WEB_IP}/32", "via", LINK_IP)
        yield ns
    finally:
        for pid in run(["ip", "netns", "pids", ns.name], check=False).stdout.split():
            try:
                os.kill(int(pid), 9)
            except (OSError, ValueError):
                pass
        ns.close()


@pytest.fixture
def cloud(provider):
    """The API stand-in; its machines answer nothing until their first boot."""
    a = HzApi(hello_net=MACHINES)
    a.answer_hello = False
    a.running_after = 0
    yield a
    a.close()


def release_bytes(arch):
    with open(paths.release_file(arch), "rb") as f:
        return f.read()


def download_row(user_data):
    """The address and digest the document's first two commands use."""
    doc = yaml.safe_load(user_data)
    url = doc["runcmd"][0][-1]
    check = doc["runcmd"][1][-1]
    return url, check.split('"')[1].split()[0]


@pytest.fixture
def site(netns, tmp_path):
    """Starts the download site's stand-in for the address the core's
    documents name, serving both release files (or what `tamper` makes of
    the amd64 one)."""
    made = []

    def start(url, tamper=None):
        u = urlparse(url)
        prefix = u.path[:-len(FILE_PATH.format(arch="amd64"))]
        files = {prefix + FILE_PATH.format(arch=a): release_bytes(a) for a in ("amd64", "arm64")}
        if tamper:
            p = prefix + FILE_PATH.format(arch="amd64")
            files[p] = tamper(files[p])
        s = DownloadSite(tmp_path, u.hostname, LINK_IP, u.port or 443, files)
        made.append(s)
        return s
    yield start
    for s in made:
        s.close()


class FirstBoot:
    """The machine's first boot (tests/standins/firstboot.py) in the provider
    namespace; its step lines as they come."""

    def __init__(self, provider, tmp_path, user_data, site):
        ud = os.path.join(str(tmp_path), "user-data")
        with open(ud, "w") as f:
            f.write(user_data)
        scratch = os.path.join(str(tmp_path), "machine")
        os.makedirs(scratch)
        self.log_path = os.path.join(str(tmp_path), "machine.log")
        env = {**curl_env(), "CURL_CA_BUNDLE": site.ca}
        with provider.entered(), open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", sys.executable,
                 os.path.join(HERE, "standins", "firstboot.py"), scratch, ud,
                 f"{LINK_IP}={site.name}"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, env=env)
        self.steps = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.steps.append(json.loads(line))
                self.cond.notify_all()

    def wait(self, pred, timeout=90):
        with self.cond:
            if not self.cond.wait_for(lambda: any(pred(s) for s in self.steps)
                                      or self.proc.poll() is not None, timeout):
                raise AssertionError(f"first boot: no such step within {timeout}s: {self.steps}")
            found = [s for s in self.steps if pred(s)]
        assert found, f"first boot ended: {self.steps}\n{self.log()}"
        return found[0]

    def log(self):
        return paths.text_of(self.log_path)

    def ran(self):
        """(command, exit code) of every command run, in order."""
        return [(s["run"], s["rc"]) for s in self.steps if "run" in s]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(20)


class WebTarget:
    """GET /bytes/N?seed=S sends pattern(N, S); the peers it saw are kept.
    Listens in the test's own namespace."""

    def __init__(self):
        peers = self.peers = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                peers.append(self.client_address[0])
                path, _, query = self.path.partition("?")
                n = int(path.rsplit("/", 1)[1])
                seed = int(query.split("=")[1])
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                self.wfile.write(pattern(n, seed))

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.httpd = Server((WEB_IP, 0), Handler)
        self.addr = f"{WEB_IP}:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def start_core(home, cloud, **env):
    c = Core(home, env=home.env(VD_HZ_API=cloud.base, **env))
    c.wait("state")
    return c


def created_machine(cloud):
    wait_until(lambda: cloud.live(), timeout=30, what="the create call")
    (machine,) = cloud.live()
    return machine


def test_first_boot_installs_the_program_and_the_core_bonds_through_it(
        cloud, provider, site, home, tmp_path):
    c = start_core(home, cloud)
    m = c.mark()
    c.cmd("create", token=TOKEN, pick="cx22@fsn1")
    machine = created_machine(cloud)
    url, digest = download_row(machine.user_data)
    # The core names the build's own file on the maker's site.
    assert url.startswith("https://") and url.endswith(FILE_PATH.format(arch="amd64"))
    assert digest == hashlib.sha256(release_bytes("amd64")).hexdigest()
    s = site(url)

    boot = FirstBoot(provider, tmp_path, machine.user_data, s)
    try:
        boot.wait(lambda st: "booted" in st)
        ran = boot.ran()
        assert [cmd[0] for cmd, _ in ran] == ["curl", "sh", "chmod", "systemctl", "systemctl"]
        assert all(rc == 0 for _, rc in ran), boot.log()
        assert s.log == [("GET", urlparse(url).path, 200)]

        end = final_setup(c, m, timeout=90)
        assert end == {"ev": "setup", "done": True}, boot.log()
        st = c.wait("state", lambda e: e["server"] is not None, after=m)
        assert st["server"]["host"] == machine.ip and st["server"]["port"] == 443
        assert "pending" not in json.load(open(home.file("config.json")))

        # The user's traffic goes through it, every byte.
        web = WebTarget()
        try:
            c.cmd("mode", mode="bond")
            c.cmd("drasso", on=True)
            c.wait("stats", lambda e: any(l.get("state") == "bonded" for l in e["links"]),
                   timeout=30)
            port = json.load(open(home.file("config.json")))["proxy_port"]
            n = 8 << 20
            p = subprocess.run(["curl", "-sS", "--fail", "--max-time", "120", "-x",
                                f"http://127.0.0.1:{port}", f"http://{web.addr}/bytes/{n}?seed=7"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=curl_env(),
                               timeout=180)
            assert p.returncode == 0, p.stderr.decode(errors="replace")
            assert len(p.stdout) == n
            assert hashlib.sha256(p.stdout).hexdigest() == pattern_sha256(n, 7)
            # Fetched by the program on the machine, not by the PC itself.
            assert web.peers and set(web.peers) == {PROVIDER_IP}, web.peers
        finally:
            web.close()
        assert not any("exited" in st for st in boot.steps), boot.log()
    finally:
        boot.stop()
    log = boot.log()
    key = json.loads(yaml.safe_load(machine.user_data)["write_files"][0]["content"])
    assert key["tokens"][0] not in log and "PRIVATE KEY" not in log


def test_a_download_that_is_not_the_builds_file_is_refused_and_the_server_deleted(
        cloud, provider, site, home, tmp_path):
    cloud.never_running = True  # until its first boot has run
    c = start_core(home, cloud, VD_TEST_INSTALL_WAIT=1500)
    m = c.mark()
    c.cmd("create", token=TOKEN, pick="cx22@fsn1")
    machine = created_machine(cloud)
    url, _ = download_row(machine.user_data)

    def tamper(b):
        b = bytearray(b)
        b[len(b) // 2] ^= 0x01
        return bytes(b)
    s = site(url, tamper=tamper)

    boot = FirstBoot(provider, tmp_path, machine.user_data, s)
    try:
        boot.wait(lambda st: "booted" in st)
        failed = boot.wait(lambda st: "failed" in st)
        ran = boot.ran()
        assert [(cmd[0], rc == 0) for cmd, rc in ran] == [
            ("curl", True), ("sh", False), ("chmod", False), ("systemctl", True),
            ("systemctl", False)], boot.log()
        assert "FAILED" in boot.log()  # sha256sum's verdict
        assert "No such file" in failed["failed"]  # the check removed the download

        cloud.never_running = False
        end = final_setup(c, m, timeout=60)
        assert end == {"ev": "setup", "error": NO_ANSWER}
        assert [r["path"] for r in cloud.requests("DELETE")] == [f"/v1/servers/{machine.id}"]
        assert cloud.live() == []
        cfg = json.load(open(home.file("config.json")))
        assert "pending" not in cfg and "server" not in cfg
    finally:
        boot.stop()

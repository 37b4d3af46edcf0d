"""The remote server program as it is published: the release files link only
what the rented machine's Ubuntu 24.04 has, a bad configuration ends the
program with a message that names the fault and nothing secret, and the arm64
file serves a tunnel under the emulator."""
import fcntl
import json
import os
import pty
import re
import secrets
import select
import socket
import subprocess
import termios

import pytest

import rawpeer
from rawpeer import FLAG_FIN, FLAG_OPEN, WINDOW
from harness import paths
from harness.standin import Standin
from test_mux_standin import Collector, Sent

KEY = "3c" * 32
# Of shared libraries the rented machine is sure to have: the C library's
# own and OpenSSL 3.
SYSTEM_LIBS = {"libc.so.6", "libm.so.6", "libssl.so.3", "libcrypto.so.3",
               "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}


def readelf(*args):
    return subprocess.run(["readelf", "--wide", *args], check=True, stdout=subprocess.PIPE,
                          text=True).stdout


def version(text):
    return tuple(int(p) for p in text.split("."))


@pytest.mark.parametrize("arch,machine,interpreter", [
    ("amd64", "Advanced Micro Devices X86-64", "/lib64/ld-linux-x86-64.so.2"),
    ("arm64", "AArch64", "/lib/ld-linux-aarch64.so.1"),
])
def test_release_file_needs_only_what_the_rented_machine_has(arch, machine, interpreter):
    f = paths.release_file(arch)
    assert re.search(r"Machine:\s+" + re.escape(machine) + "\n", readelf("-h", f))
    assert f"[Requesting program interpreter: {interpreter}]" in readelf("-l", f)
    dynamic = readelf("-d", f)
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert needed <= SYSTEM_LIBS, needed - SYSTEM_LIBS  # the C++ runtime is linked in
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic
    # No symbol of a newer C library than this machine's, none of OpenSSL
    # after 3.0, none of a C++ runtime.
    wanted = set(re.findall(r"Name: ([A-Z_]+)_([0-9.]+)\s", readelf("-V", f)))
    glibc = version(os.confstr("CS_GNU_LIBC_VERSION").split()[1])
    assert wanted and {lib for lib, _ in wanted} <= {"GLIBC", "OPENSSL"}, wanted
    assert all(version(v) <= glibc for lib, v in wanted if lib == "GLIBC"), wanted
    assert {v for lib, v in wanted if lib == "OPENSSL"} == {"3.0.0"}


@pytest.fixture
def good(tmp_path):
    cert = rawpeer.make_cert(tmp_path, "srv")
    other = rawpeer.make_cert(tmp_path, "other")
    locked = os.path.join(str(tmp_path), "locked.key")
    subprocess.run(["openssl", "ec", "-in", cert.key_path, "-aes128", "-passout", "pass:secret",
                    "-out", locked], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(locked) as f:
        locked_pem = f.read()
    # A port of its own in the test's namespace: the program takes no port 0.
    return {"cert": cert.cert_pem, "key": cert.key_pem, "listen": "127.0.0.1:4443",
            "tokens": [KEY], "other_key": other.key_pem, "locked_key": locked_pem}


def taken_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


BAD = [
    ("no file", None, "cannot be read"),
    ("not JSON", "{cert:", "not a JSON object"),
    ("no cert", dict(cert=""), '"cert" is missing'),
    ("no key", dict(key=None), '"key" is missing'),
    ("a broken cert", dict(cert="-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"),
     '"cert", "key": Das Zertifikat fehlt oder ist ungültig.'),
    ("another cert's key", dict(key="other_key"),
     '"cert", "key": Der Schlüssel fehlt oder ist ungültig.'),
    ("listen without a port", dict(listen="443"), '"listen" is not host:port'),
    ("listen on a name", dict(listen="localhost:443"), '"listen" needs an IP address or none'),
    ("an encrypted key", dict(key="locked_key"),
     '"cert", "key": Der Schlüssel ist mit einer Passphrase verschlüsselt'),
    ("listen on a bad port", dict(listen=":70000"), '"listen" has a bad port (1 to 65535)'),
    ("listen on port 0", dict(listen=":0"), '"listen" has a bad port'),
    ("listen on a signed port", dict(listen=":+443"), '"listen" has a bad port'),
    ("listen on a blank and a port", dict(listen=": 443"), '"listen" has a bad port'),
    ("listen on a hex port", dict(listen=":0x1bb"), '"listen" has a bad port'),
    ("listen on a port with a blank after it", dict(listen=":443 "), '"listen" has a bad port'),
    ("listen on a port in use", dict(listen="taken"), "Address already in use"),
    ("no tokens", dict(tokens=[]), '"tokens" is missing or empty'),
    ("a short token", dict(tokens=[KEY, "ab" * 31]), '"tokens" entry 2 is not 64 hex digits'),
    ("a file others may read", dict(_mode=0o644), "others may read or change it (mode 0644)"),
    ("a file its group may read", dict(_mode=0o640), "others may read or change it (mode 0640)"),
    ("a file others may change", dict(_mode=0o602), "others may read or change it (mode 0602)"),
]


def run_on_a_terminal(argv):
    """Runs the program with a terminal of its own as its controlling one, on
    which anything that asks for input (a pass phrase) would wait; the
    program's standard output and error, and what it wrote to the terminal."""
    master, slave = pty.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    try:
        p = subprocess.run(argv, stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=30, preexec_fn=own_terminal)
    finally:
        os.close(slave)
    said = b""
    while select.select([master], [], [], 0)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        said += chunk
    os.close(master)
    return p, said.decode(errors="replace")


@pytest.mark.parametrize("what,change,msg", BAD, ids=[b[0] for b in BAD])
def test_a_bad_configuration_ends_the_program_with_what_is_wrong(netns, tmp_path, good, what,
                                                                  change, msg):
    path = os.path.join(str(tmp_path), "config.json")
    held = None
    if isinstance(change, str):
        with open(path, "w") as f:
            f.write(change)
    elif change is not None:
        conf = {k: good[k] for k in ("cert", "key", "listen", "tokens")}
        for k, v in change.items():
            if k == "_mode":
                continue
            if v in ("other_key", "locked_key"):
                v = good[v]
            elif v == "taken":
                held = taken_port()
                v = f"127.0.0.1:{held.getsockname()[1]}"
            if v is None:
                conf.pop(k)
            else:
                conf[k] = v
        with open(path, "w") as f:
            json.dump(conf, f)
    if os.path.exists(path):
        os.chmod(path, (change or {}).get("_mode", 0o600) if isinstance(change, dict) else 0o600)
    p, said = run_on_a_terminal([paths.release_file("amd64"), "-config", path])
    if held:
        held.close()
    assert said == "", "the program asked on the terminal: " + said
    assert p.returncode != 0 and p.stdout == ""
    if "_mode" in (change or {}):
        assert f"chmod 600 {path}" in p.stderr
    assert p.stderr.startswith(f"velquin-drasso-server: config {path}: {msg}"
                               if "in use" not in msg else "velquin-drasso-server: "), p.stderr
    assert msg in p.stderr
    for secret in (KEY, good["key"].splitlines()[1], good["other_key"].splitlines()[1]):
        assert secret not in p.stderr


@pytest.mark.parametrize("args", [[], ["-config"], ["-config", "a", "-verbose"], ["a.json"]])
def test_a_bad_command_line_shows_the_usage(args):
    p = subprocess.run([paths.release_file("amd64"), *args], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=30)
    assert p.returncode == 2
    assert p.stderr == "usage: velquin-drasso-server -config <file>\n"


def test_the_arm64_file_serves_a_tunnel_under_the_emulator(netns, tmp_path):
    cert = rawpeer.make_cert(tmp_path, "srv")
    # The program's own rules: a port of its own in this namespace, and no
    # target on this machine, so the stream goes to the speed test's taker.
    srv = Standin(tmp_path, cert, [KEY], listen="127.0.0.1:4443",
                  command=["qemu-aarch64-static", paths.release_file("arm64")])
    try:
        t = rawpeer.connect(srv.addr, pin=cert.pin, timeout=30)
        t.send_hello(bytes.fromhex(KEY), secrets.token_bytes(16), b"arm64")
        assert t.read_reply(timeout=30) == 1
        payload = secrets.token_bytes(100_000)
        s = Sent(t)
        s.data(1, 0, b"velquin:up", FLAG_OPEN)
        pieces = [payload[i:i + 16384] for i in range(0, len(payload), 16384)]
        for k, piece in enumerate(pieces, start=1):
            s.data(1, k, piece)
        s.data(1, len(pieces) + 1, flag=FLAG_FIN)
        col = Collector(t)
        assert col.wait(lambda: col.stream_bytes(1)[1], 60), "no FIN from the server"
        # Every byte was taken, and said so.
        assert max(f.num for _, f in col.of(WINDOW, 1)) == len(payload)
    finally:
        log = srv.stop()
    assert KEY not in log

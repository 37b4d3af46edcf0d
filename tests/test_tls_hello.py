"""Pinned TLS and the hello, end to end: our client (vd-probe) against the
independent raw peer, and our stand-in server against the raw peer's client
end and against our client."""
import json
import os
import secrets
import ssl
import subprocess
import threading

import pytest

import rawpeer
from harness import paths
from rawpeer import PING, PONG, RawPeer
from harness.core import HANG

PIN_TEXT = "falscher Velquin-Drasso-Server (Zertifikat passt nicht)"
UNKNOWN_KEY_TEXT = "Der Velquin-Drasso-Server kennt diesen Schlüssel nicht."
UNEXPECTED_TEXT = "Unerwartete Antwort vom Velquin-Drasso-Server."


@pytest.fixture
def certs(tmp_path):
    return rawpeer.make_cert(tmp_path, "a"), rawpeer.make_cert(tmp_path, "b")


def start_probe(addr, pin, key, sid=None, label=None, timeout_ms=None, pings=0):
    cmd = [paths.binary("vd-probe"), "-addr", addr, "-pin", pin, "-key", key]
    if sid is not None:
        cmd += ["-sid", sid.hex()]
    if label is not None:
        cmd += ["-label", label]
    if timeout_ms is not None:
        cmd += ["-timeout-ms", str(timeout_ms)]
    if pings:
        cmd += ["-pings", str(pings)]
    return subprocess.Popen([os.fsencode(c) if isinstance(c, str) else c for c in cmd],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def probe_result(p, timeout=HANG):
    out, err = p.communicate(timeout=timeout)
    assert p.returncode == 0, err
    return json.loads(out)


def run_probe(*args, **kw):
    return probe_result(start_probe(*args, **kw))


# --- our client against the raw peer ------------------------------------------

def test_hello_bytes_server_name_and_session_reply(netns, certs):
    a, _ = certs
    key = secrets.token_bytes(32)
    sid = secrets.token_bytes(16)
    with RawPeer(a, tokens=[key]) as peer:
        for want_code in (1, 0):  # a new session id, then a known one
            p = start_probe(peer.addr, a.pin, key.hex(), sid=sid, label="Linux · WLAN")
            t, hello = peer.accept_hello()
            assert hello.raw == (b"VDST\x01" + key + sid + bytes([len("Linux · WLAN".encode())])
                                 + "Linux · WLAN".encode())
            assert t.version() == "TLSv1.3"
            r = probe_result(p)
            assert (r["stage"], r["code"], r["error"]) == ("done", want_code, "")
        assert peer.server_names == ["velquin-drasso", "velquin-drasso"]


@pytest.mark.parametrize("label, sent", [
    (b"", b""),
    (b"x" * 200, b"x" * 200),
    (b"y" * 250, b"y" * 200),
    # byte 200 is the first half of a two-byte character: the cut splits it
    (b"a" + "é".encode() * 120, b"a" + "é".encode() * 99 + b"\xc3"),
])
def test_label_is_cut_at_200_bytes(netns, certs, label, sent):
    a, _ = certs
    key = secrets.token_bytes(32)
    with RawPeer(a, tokens=[key]) as peer:
        p = start_probe(peer.addr, a.pin, key.hex(), label=label)
        t, hello = peer.accept_hello()
        assert hello.label == sent
        assert len(hello.raw) == 54 + len(sent)
        assert hello.raw[53] == len(sent)
        assert probe_result(p)["stage"] == "done"


@pytest.mark.parametrize("reply, code, error", [
    (0, 0, ""),
    (1, 1, ""),
    (2, 0, UNKNOWN_KEY_TEXT),
    (3, 0, UNEXPECTED_TEXT),
    (255, 0, UNEXPECTED_TEXT),
])
def test_reply_byte(netns, certs, reply, code, error):
    a, _ = certs
    with RawPeer(a) as peer:
        p = start_probe(peer.addr, a.pin, "11" * 32)
        peer.accept_hello(reply=reply)
        r = probe_result(p)
        assert (r["code"], r["error"]) == (code, error)
        assert r["stage"] == ("hello" if error else "done")


@pytest.mark.parametrize("how", ["close_notify", "bare_fin"])
def test_server_closes_without_reply(netns, certs, how):
    a, _ = certs
    with RawPeer(a) as peer:
        p = start_probe(peer.addr, a.pin, "11" * 32)
        t, _ = peer.accept_hello(reply=False)
        t.close() if how == "close_notify" else t.abort()
        r = probe_result(p)
        assert (r["stage"], r["code"], r["error"]) == ("hello", 0, "EOF")


def test_silent_server_times_out(netns, certs):
    a, _ = certs
    with RawPeer(a) as peer:
        p = start_probe(peer.addr, a.pin, "11" * 32, timeout_ms=500)
        t, _ = peer.accept_hello(reply=False)
        r = probe_result(p)
        assert (r["stage"], r["code"], r["error"]) == ("hello", 0, "i/o timeout")


@pytest.mark.parametrize("which, accepted", [
    ("right", True),
    ("upper", True),
    ("other certificate", False),
    ("empty", False),
    ("short", False),
])
def test_pin(netns, certs, which, accepted):
    a, b = certs
    pin = {"right": a.pin, "upper": a.pin.upper(), "other certificate": b.pin,
           "empty": "", "short": a.pin[:-1]}[which]
    with RawPeer(a) as peer:
        p = start_probe(peer.addr, pin, "11" * 32)
        if accepted:
            peer.accept_hello(reply=0)
        r = probe_result(p)
        if accepted:
            assert r["stage"] == "done"
        else:
            assert (r["stage"], r["error"]) == ("tls", PIN_TEXT)
            assert peer.ready.empty()


def test_second_self_signed_certificate_is_refused(netns, certs):
    # Same names and usages, another key: only the pin tells them apart.
    a, b = certs
    with RawPeer(b) as peer:
        r = run_probe(peer.addr, a.pin, "11" * 32)
        assert (r["stage"], r["error"]) == ("tls", PIN_TEXT)


def test_tls12_only_server_is_refused(netns, certs):
    a, _ = certs
    with RawPeer(a, max_tls12=True) as peer:
        r = run_probe(peer.addr, a.pin, "11" * 32)
        assert r["stage"] == "tls"
        assert r["error"] and r["error"] != PIN_TEXT
        assert peer.ready.empty()


def test_pings_are_frames_with_our_clock(netns, certs):
    a, _ = certs
    with RawPeer(a) as peer:
        p = start_probe(peer.addr, a.pin, "11" * 32, pings=2)
        t, _ = peer.accept_hello(reply=0)
        nums = []
        for _ in range(2):
            f = t.expect_frame(PING, answer_pings=False, flag=0, stream=0, data=b"")
            nums.append(f.num)
            # a PONG for something else first: it must not count
            t.send_frame(PONG, num=f.num + 1)
            t.send_frame(PONG, num=f.num)
        assert 0 < nums[0] < nums[1]
        r = probe_result(p)
        assert (r["stage"], r["pongs"]) == ("done", 2)


def test_pings_answered_in_the_background(netns, certs):
    a, _ = certs
    with RawPeer(a) as peer:
        p = start_probe(peer.addr, a.pin, "11" * 32, pings=5)
        t, _ = peer.accept_hello(reply=0)
        t.start_pump()
        r = probe_result(p)
        assert (r["stage"], r["pongs"]) == ("done", 5)
        assert t.next_frame() is None  # the probe closed after its pings
        assert t.pings_answered == 5


# --- our stand-in server ------------------------------------------------------

from harness.standin import Standin  # noqa: E402


@pytest.fixture
def standin(netns, tmp_path):
    started = []

    def start(*args, **kw):
        s = Standin(tmp_path, *args, **kw)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()


def test_standin_replies(standin, certs):
    a, _ = certs
    k1, k2 = secrets.token_hex(32), secrets.token_hex(32)
    srv = standin(a, [k1, k2.upper()])
    sid = secrets.token_bytes(16)
    assert run_probe(srv.addr, a.pin, k1, sid=sid)["code"] == 1
    assert run_probe(srv.addr, a.pin, k1, sid=sid)["code"] == 0
    assert run_probe(srv.addr, a.pin, k2, sid=sid)["code"] == 0
    assert run_probe(srv.addr, a.pin, k2, sid=secrets.token_bytes(16))["code"] == 1
    r = run_probe(srv.addr, a.pin, secrets.token_hex(32), sid=sid)
    assert (r["stage"], r["code"], r["error"]) == ("hello", 0, UNKNOWN_KEY_TEXT)


@pytest.mark.parametrize("which, accepted", [
    ("right", True), ("upper", True), ("other certificate", False), ("empty", False),
])
def test_standin_pin(standin, certs, which, accepted):
    a, b = certs
    srv = standin(a, ["22" * 32])
    pin = {"right": a.pin, "upper": a.pin.upper(), "other certificate": b.pin, "empty": ""}[which]
    r = run_probe(srv.addr, pin, "22" * 32)
    if accepted:
        assert (r["stage"], r["code"]) == ("done", 1)
    else:
        assert (r["stage"], r["error"]) == ("tls", PIN_TEXT)


def test_standin_second_certificate_refused(standin, certs):
    a, b = certs
    srv = standin(b, ["22" * 32])
    r = run_probe(srv.addr, a.pin, "22" * 32)
    assert (r["stage"], r["error"]) == ("tls", PIN_TEXT)


def test_standin_speaks_tls13_only(standin, certs):
    a, _ = certs
    srv = standin(a, ["22" * 32])
    with pytest.raises((ssl.SSLError, ConnectionError)):
        rawpeer.connect(srv.addr, max_tls12=True)
    t = rawpeer.connect(srv.addr, pin=a.pin)
    assert t.version() == "TLSv1.3"
    t.close()


def test_standin_hello_and_pong_bytes(standin, certs):
    a, _ = certs
    key = secrets.token_bytes(32)
    srv = standin(a, [key.hex()])
    t = rawpeer.connect(srv.addr, pin=a.pin)
    t.send_hello(key, secrets.token_bytes(16), b"\xff not UTF-8")
    assert t.read_reply() == 1
    t.send_frame(PING, num=0x0102030405060708)
    assert t.recv_exact(16) == bytes([6, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8])
    # Other frames are taken without an answer; the tunnel stays up.
    t.send_frame(rawpeer.WINDOW, stream=3, num=10)
    t.send_frame(PING, num=7)
    t.expect_frame(PONG, answer_pings=False, num=7, flag=0, stream=0, data=b"")
    t.close()


@pytest.mark.parametrize("what, hello, reply", [
    ("unknown key", rawpeer.encode_hello(b"\x01" * 32, b"\x02" * 16), 2),
    ("bad magic", rawpeer.encode_hello(b"\x22" * 32, b"\x02" * 16, magic=b"VDSX"), None),
    ("version 2", rawpeer.encode_hello(b"\x22" * 32, b"\x02" * 16, version=2), None),
    ("label over 200", rawpeer.encode_hello(b"\x22" * 32, b"\x02" * 16, b"q" * 201), None),
])
def test_standin_refused_hellos(standin, certs, what, hello, reply):
    a, _ = certs
    srv = standin(a, ["22" * 32])
    t = rawpeer.connect(srv.addr, pin=a.pin)
    t.send_raw(hello)
    if reply is not None:
        assert t.read_reply() == reply
    t.expect_eof()
    assert "22" * 16 not in srv.stop()  # no key in its log


def test_standin_answers_pings_of_our_client(standin, certs):
    a, _ = certs
    srv = standin(a, ["33" * 32])
    r = run_probe(srv.addr, a.pin, "33" * 32, pings=3)
    assert (r["stage"], r["pongs"]) == ("done", 3)


def test_standin_listens_on_every_address(standin, certs):
    a, _ = certs
    srv = standin(a, ["33" * 32], listen=":0")
    assert srv.listen.rsplit(":", 1)[0] in ("[::]", "0.0.0.0")
    assert run_probe(srv.addr, a.pin, "33" * 32)["stage"] == "done"


@pytest.mark.parametrize("change, member", [
    ({"cert": ""}, '"cert"'),
    ({"key": ""}, '"key"'),
    ({"listen": "127.0.0.1"}, '"listen"'),
    ({"listen": "localhost:0"}, '"listen"'),
    ({"tokens": []}, '"tokens"'),
    ({"tokens": ["44" * 31]}, '"tokens"'),
    ({"tokens": ["zz" * 32]}, '"tokens"'),
])
def test_standin_refuses_bad_config(netns, tmp_path, certs, change, member):
    a, b = certs
    cfg = {"cert": a.cert_pem, "key": a.key_pem, "listen": "127.0.0.1:4443", "tokens": ["44" * 32]}
    cfg.update(change)
    path = os.path.join(str(tmp_path), "bad.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        json.dump(cfg, f)
    p = subprocess.run([paths.binary(paths.SERVER), "-config", path],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=HANG)
    assert p.returncode != 0
    err = p.stderr.decode()
    assert member in err
    assert "44" * 8 not in err and "zz" * 8 not in err


def test_standin_refuses_key_of_another_certificate(netns, tmp_path, certs):
    a, b = certs
    path = os.path.join(str(tmp_path), "mixed.json")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        json.dump({"cert": a.cert_pem, "key": b.key_pem, "listen": "127.0.0.1:4443",
                   "tokens": ["44" * 32]}, f)
    p = subprocess.run([paths.binary(paths.SERVER), "-config", path],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=HANG)
    assert p.returncode != 0
    key_body = "".join(b.key_pem.splitlines()[1:-1])
    assert key_body[:16] not in p.stderr.decode()

"""Share codes: export on one core, import on another (a second data
directory), with the server rented from the stand-in of the cloud API."""
import base64
import json
import os

import pytest

from harness.core import HANG, Core
from harness.env import Home
from test_hetzner_setup import TOKEN, cloud, config, created, start  # noqa: F401

INCOMPLETE = "Dieser Drasso-Code ist unvollständig. Bitte komplett kopieren."
NO_PREFIX = "Ein Drasso-Code fängt mit VD1- an."


def code_of(record, std=False, pad=False):
    raw = json.dumps(record, separators=(",", ":")).encode()
    text = (base64.b64encode(raw) if std else base64.urlsafe_b64encode(raw)).decode()
    return "VD1-" + (text if pad else text.rstrip("="))


def record_of(code):
    body = code[4:]
    return json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))


def import_code(core, code, timeout=HANG):
    m = core.mark()
    core.cmd("import", code=code)
    return core.wait("import", after=m, timeout=timeout), m


def exported(cloud, home):
    """A rented server on a first core, and its code."""
    c = start(home, cloud)
    created(c)
    c.cmd("export")
    return c, c.wait_new("code")["code"]


def test_export_without_a_server(netns, home):
    c = Core(home)
    c.wait("state")
    c.cmd("export")
    assert c.wait_new("toast") == {"ev": "toast", "msg": "Noch kein Server eingerichtet."}


KEY, PIN = "ab" * 32, "cd" * 32
BAD_CODES = [
    ("cut", code_of({"h": "10.0.0.1", "p": 443, "k": KEY, "c": PIN})[:70], INCOMPLETE),
    ("port 70000", code_of({"h": "10.0.0.1", "p": 70000, "k": KEY, "c": PIN}), INCOMPLETE),
    ("prefix alone", "VD1-", INCOMPLETE),
    ("no host", code_of({"h": "", "p": 443, "k": KEY, "c": PIN}), INCOMPLETE),
    ("no prefix", "XYZ-abc", NO_PREFIX),
]


@pytest.mark.parametrize("what,code,msg", BAD_CODES, ids=[b[0] for b in BAD_CODES])
def test_a_broken_code_changes_nothing(netns, home, what, code, msg):
    c = Core(home)
    c.wait("state")
    ev, m = import_code(c, code)
    assert ev == {"ev": "import", "ok": False, "msg": msg}
    assert c.since(m, "state") == []
    assert not os.path.exists(home.file("config.json")) or "server" not in config(home)


@pytest.mark.parametrize("form", ["as exported", "blanks and padding", "standard alphabet"])
def test_export_then_import_on_a_second_core(cloud, home, tmp_path, form):
    a, code = exported(cloud, home)
    (machine,) = cloud.live()
    rec = record_of(code)
    assert list(rec) == ["h", "p", "k", "c"]
    assert rec["h"] == machine.ip and rec["p"] == cloud.hello_port
    assert rec["k"] == machine.config["tokens"][0]
    a.cmd("export")
    assert a.wait_new("code")["code"] == code  # the same server, the same code
    if form == "blanks and padding":
        code = " \n" + code_of(rec, pad=True) + "\r\n "
    elif form == "standard alphabet":
        code = code_of(rec, std=True)

    other = Home(tmp_path / "second")
    b = start(other, cloud)
    ev, m = import_code(b, code)
    assert ev == {"ev": "import", "ok": True}
    st = b.wait("state", after=m)
    assert st["server"] == {"host": machine.ip, "port": cloud.hello_port}  # no cloud facts
    stored = config(other)["server"]
    assert stored["pin"] == rec["c"] and "hetzner" not in stored
    assert len(stored["key"]) != 64  # protected at rest
    assert machine.responder.hellos.count("Linux · Prüfung") >= 2
    # Nothing happened at the provider because of the import.
    assert cloud.requests("DELETE") == [] and len(cloud.creates()) == 1
    b.cmd("export")
    assert record_of(b.wait_new("code")["code"]) == rec


def test_import_refused_by_the_probe_keeps_the_server(cloud, home, tmp_path):
    a, code = exported(cloud, home)
    rec = record_of(code)
    other_key = "0" * 64
    cases = [
        ("wrong pin", dict(rec, c="0" * 64),
         "Der Server antwortet nicht: falscher Velquin-Drasso-Server (Zertifikat passt nicht)"),
        ("unknown key", dict(rec, k=other_key),
         "Der Server antwortet nicht: Der Velquin-Drasso-Server kennt diesen Schlüssel nicht."),
        # Found out at once, before any probe: a damaged code.
        ("key not hex", dict(rec, k="x" * 64), "Dieser Drasso-Code ist unvollständig. Bitte komplett kopieren."),
    ]
    # The first core's own server stays while codes for others fail.
    for what, r, msg in cases:
        ev, m = import_code(a, code_of(r))
        assert ev == {"ev": "import", "ok": False, "msg": msg}, what
        assert a.since(m, "state") == [], what
    assert config(home)["server"]["hetzner"]["id"] == cloud.live()[0].id
    # Nobody listening at all.
    ev, _ = import_code(a, code_of(dict(rec, h="10.99.1.250")))
    assert ev["ok"] is False and ev["msg"].startswith("Der Server antwortet nicht: ")

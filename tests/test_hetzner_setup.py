"""Renting, replacing, deleting and forgetting the cloud server, against the
stand-in of the cloud API. The stand-in's servers answer the tunnel hello in
a "provider" namespace behind a veth link, the way a rented machine answers
over the internet."""
import hashlib
import json
import os
import re
import ssl
import time

import pytest
import yaml

from harness import paths
from harness.core import HANG, Core, wait_until
from harness.netns import Netns, run
from standins.hzapi import TOKEN, HzApi

NEED_INPUT = "Bitte das Hetzner-Token einfügen und einen Server wählen."
NO_SUCH_OFFER = "Diesen Server gibt es bei Hetzner gerade nicht. Bitte Preise neu abrufen."
BUSY = ("Gerade läuft schon eine Server-Einrichtung. Bitte warten, bis sie fertig ist, "
        "und dann nochmal versuchen.")
NO_TOKEN = "Das Hetzner-Token fehlt. Bitte den Server direkt bei Hetzner löschen."


@pytest.fixture
def api(netns):
    a = HzApi()
    yield a
    a.close()


@pytest.fixture
def cloud(netns):
    """The stand-in with its servers in a namespace of their own, reached over
    the link "eth0" (10.99.0.1, default route) at 10.99.1.x."""
    ns = Netns()
    try:
        run(["ip", "link", "add", "eth0", "index", "100", "type", "veth",
             "peer", "name", "vdcloud", "netns", ns.name])
        run(["ip", "addr", "add", "10.99.0.1/24", "dev", "eth0"])
        run(["ip", "link", "set", "eth0", "up"])
        run(["ip", "route", "add", "default", "via", "10.99.0.2"])
        ns.sh("ip", "addr", "add", "10.99.0.2/24", "dev", "vdcloud")
        ns.sh("ip", "link", "set", "vdcloud", "up")
        ns.sh("ip", "route", "add", "local", "10.99.1.0/24", "dev", "lo")
        a = HzApi(hello_ns=ns, hello_net="10.99.1.")
        a.running_after = 0
        yield a
        a.close()
    finally:
        ns.close()


def start(home, api, **env):
    env = {"VD_HZ_API": api.base, "VD_HZ_PORT": api.hello_port, **env}
    c = Core(home, env=home.env(**env))
    c.wait("state")
    return c


def final_setup(core, after, timeout=HANG):
    return core.wait("setup", lambda e: "error" in e or "done" in e, timeout=timeout, after=after)


def create(core, pick="cx22@fsn1", token=TOKEN, timeout=60):
    m = core.mark()
    core.cmd("create", token=token, pick=pick)
    end = final_setup(core, m, timeout)
    return end, core.since(m, "setup")


def config(home):
    with open(home.file("config.json")) as f:
        return json.load(f)


def rented_config(server_id, host="10.99.1.200"):
    return {"drasso": False, "mode": "main", "off": {}, "server": {
        "host": host, "port": 443, "key": "ab" * 32, "pin": "cd" * 32,
        "hetzner": {"id": server_id, "type": "cx22", "location": "fsn1", "city": "Falkenstein",
                    "eur_month": 5.11, "arch": "amd64", "build": "1.0.0-2"}}}


def write_config(home, cfg):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(home.file("config.json"), "w") as f:
        json.dump(cfg, f)


# --- up to the boot wait: the create call, the document, the pending id -----------


@pytest.mark.parametrize("cleanup", ["deleted", "gone already", "refused first"])
def test_a_killed_creation_is_deleted_at_the_next_start(api, home, cleanup):
    api.never_running = True
    c = start(home, api, VD_HZ_PORT="8443")
    m = c.mark()
    c.cmd("create", token=TOKEN, pick="cax11@nbg1")
    wait_until(lambda: len(api.requests("GET", r"^/v1/servers/\d+$")) >= 2, what="status polls")
    assert [e.get("pct") for e in c.since(m, "setup")][:3] == [4, 10, 12]
    (post,) = api.creates()
    (machine,) = api.live()
    sid = machine.id
    assert config(home)["pending"] == sid
    assert os.stat(home.file("hetzner.token")).st_mode & 0o777 == 0o600
    c.kill()

    # The body as sent: compact, members sorted by name.
    raw = post["body"].decode()
    keys = ["image", "labels", "location", "name", "public_net", "server_type",
            "start_after_create", "user_data"]
    assert [k for k in post["json"]] == keys
    assert raw.startswith('{"image":"ubuntu-24.04","labels":{"velquin-drasso":"1"},'
                          '"location":"nbg1","name":"velquin-drasso-')
    assert re.fullmatch(r"velquin-drasso-[0-9a-f]{6}", post["json"]["name"])
    assert post["json"]["public_net"] == {"enable_ipv4": True, "enable_ipv6": True}
    assert post["json"]["server_type"] == "cax11" and post["json"]["start_after_create"] is True

    # The document parses as YAML, and the server's configuration in it as JSON.
    ud = post["json"]["user_data"]
    doc = yaml.safe_load(ud)
    files = [(f["path"], f.get("permissions")) for f in doc["write_files"]]
    assert files == [("/etc/velquin-drasso/config.json", "0600"),
                     ("/etc/systemd/system/velquin-drasso.service", None),
                     ("/etc/sysctl.d/90-velquin-drasso.conf", None)]
    conf = json.loads(doc["write_files"][0]["content"])
    assert list(conf) == ["cert", "key", "listen", "tokens"]
    assert conf["listen"] == ":443"  # whatever port the core stores
    assert len(conf["tokens"]) == 1 and re.fullmatch(r"[0-9a-f]{64}", conf["tokens"][0])
    assert conf["cert"].startswith("-----BEGIN CERTIFICATE-----\n")
    assert conf["key"].startswith("-----BEGIN EC PRIVATE KEY-----\n")
    cert_lines = [l for l in ud.split("\n") if l.startswith('        "cert": ')]
    assert len(cert_lines) == 1 and "\\n" in cert_lines[0]
    assert "" not in ud.split("\n")[:-1]  # no empty line anywhere
    assert ud.endswith("\n")
    # The arm64 offer downloads the build's arm64 file.
    assert doc["runcmd"][0][-1].endswith("/velquin-drasso-server-linux-arm64-1.0.0-2")
    with open(paths.release_file("arm64"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    assert doc["runcmd"][1][-1].startswith(f"echo \"{digest}  /usr/local/bin/")

    if cleanup == "gone already":
        machine.stop()
    if cleanup == "refused first":
        api.fail("DELETE", r"^/v1/servers/", 500, message="try later", times=1)
        c2 = start(home, api)
        wait_until(lambda: api.requests("DELETE"), what="DELETE")
        time.sleep(0.3)
        assert config(home)["pending"] == sid  # kept for the next start
        c2.stop()
    c3 = start(home, api)
    wait_until(lambda: "pending" not in config(home), what="pending cleared")
    dels = api.requests("DELETE")
    assert dels[-1]["path"] == f"/v1/servers/{sid}"
    assert dels[-1]["headers"]["authorization"] == "Bearer " + TOKEN
    assert api.live() == []
    assert c3.running()


def test_create_refused_by_the_provider(api, home):
    api.fail("POST", r"^/v1/servers$", 422, "invalid_input", "invalid input in field 'image'")
    c = start(home, api)
    end, steps = create(c)
    assert end["error"] == "Hetzner meldet Fehler 422: invalid input in field 'image'"
    assert [e.get("pct") for e in steps] == [4, 10, None]
    assert not os.path.exists(home.file("hetzner.token"))
    assert "pending" not in (config(home) if os.path.exists(home.file("config.json")) else {})


@pytest.mark.parametrize("token,pick,msg,calls", [
    (TOKEN, "cx22", NEED_INPUT, 0),
    ("   ", "cx22@fsn1", NEED_INPUT, 0),   # no token given and none stored
    (TOKEN, "cx22@ash", NO_SUCH_OFFER, 2),
    (TOKEN, "cx42@fsn1", NO_SUCH_OFFER, 2),
    ("bad token", "cx22@fsn1", "Das Hetzner-Token stimmt nicht oder hat keine Lese- und "
                               "Schreibrechte.", 0),
])
def test_create_input_errors(api, home, token, pick, msg, calls):
    c = start(home, api)
    end, _ = create(c, pick=pick, token=token)
    assert end == {"ev": "setup", "error": msg}
    assert len(api.log) == calls


def test_a_second_provisioning_is_refused_while_one_runs(api, home):
    api.never_running = True
    c = start(home, api)
    c.cmd("create", token=TOKEN, pick="cx22@fsn1")
    wait_until(lambda: api.requests("GET", r"^/v1/servers/\d+$"), what="status polls")
    for cmd in ({"cmd": "create", "token": TOKEN, "pick": "cax11@fsn1"},
                {"cmd": "update-server"}):
        m = c.mark()
        c.send(cmd)
        assert final_setup(c, m, 5) == {"ev": "setup", "error": BUSY}
    assert len(api.creates()) == 1


def test_stored_token_cannot_be_read_by_another_user_or_when_tampered(api, home, tmp_path):
    # A creation stores the token; the core is killed in the boot wait.
    api.never_running = True
    c = start(home, api)
    c.cmd("create", token=TOKEN, pick="cx22@fsn1")
    wait_until(lambda: api.requests("GET", r"^/v1/servers/\d+$"), what="status polls")
    c.kill()
    blob = open(home.file("hetzner.token"), "rb").read()
    assert TOKEN.encode() not in blob

    from harness.env import Home
    other = Home(tmp_path / "other")       # another user: another key, same file
    tampered = Home(tmp_path / "tampered")
    bad = bytearray(blob)
    bad[-1] ^= 1
    for h, content in ((other, blob), (tampered, bytes(bad)), (home, blob)):
        write_config(h, rented_config(77))
        with open(h.file("hetzner.token"), "wb") as f:
            f.write(content)
    api.log.clear()
    for h in (other, tampered):
        ch = start(h, api)
        ch.cmd("delete-server")
        assert ch.wait_new("deleted") == {"ev": "deleted", "ok": False, "msg": NO_TOKEN}
        ch.cmd("state")
        assert ch.wait_new("state")["server"]["hetzner"]["id"] == 77  # still configured
        ch.stop()
    assert api.requests("DELETE") == []
    # The owner can: the server is gone already (404), which counts as done.
    ch = start(home, api)
    ch.cmd("delete-server")
    assert ch.wait_new("deleted") == {"ev": "deleted", "ok": True}
    assert [r["path"] for r in api.requests("DELETE")] == ["/v1/servers/77"]
    assert not os.path.exists(home.file("hetzner.token"))
    assert "server" not in config(home)


def test_forget_and_delete_without_a_rented_server(api, home):
    c = start(home, api)
    for cmd in ("forget-server", "delete-server"):
        m = c.mark()
        c.cmd(cmd)
        assert c.wait("deleted", after=m) == {"ev": "deleted", "ok": True}
    assert api.log == []


# --- with the probe: the whole way ------------------------------------------------


def pin_of(pem):
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest()


def created(c, pick="cx22@fsn1"):
    m = c.mark()
    end, steps = create(c, pick=pick)
    assert end == {"ev": "setup", "done": True}, steps
    return steps, c.wait("state", lambda e: e["server"] is not None, after=m)


def test_create_end_to_end(cloud, home):
    c = start(home, cloud)
    m = c.mark()
    steps, _ = created(c)
    pcts = [e["pct"] for e in steps if "pct" in e]
    assert pcts[:3] == [4, 10, 12] and pcts[3] >= 40 and pcts == sorted(pcts)
    assert [e["step"] for e in steps[:4]] == [
        "Preise werden geprüft …", "Server wird bei Hetzner angelegt …", "Server startet …",
        "Velquin-Drasso-Server wird installiert …"]
    evs = [e["ev"] for e in c.since(m) if e["ev"] in ("setup", "state")]
    assert evs[-2:] == ["setup", "state"]
    (machine,) = cloud.live()
    st = c.since(m, "state")[-1]
    assert st["server"] == {"host": machine.ip, "port": cloud.hello_port, "outdated": False,
                            "hetzner": {"id": machine.id, "type": "cx22", "location": "fsn1",
                                        "city": "Falkenstein", "eur_month": 5.1101,
                                        "arch": "amd64", "build": "1.0.0-2"}}
    stored = config(home)["server"]
    assert stored["host"] == machine.ip and stored["port"] == cloud.hello_port
    assert stored["pin"] == pin_of(machine.config["cert"])
    assert stored["key"] not in machine.config["tokens"] and len(stored["key"]) != 64
    assert "pending" not in config(home)
    assert "Linux · Prüfung" in machine.responder.hellos
    assert os.path.exists(home.file("hetzner.token"))

    # Switched on, the link carries a tunnel to the new server.
    c.cmd("mode", mode="bond")
    c.cmd("drasso", on=True)
    row = c.wait("stats", lambda e: any(l.get("state") == "bonded" for l in e["links"]),
                 timeout=HANG)
    assert [l["name"] for l in row["links"] if l["state"] == "bonded"] == ["eth0"]
    assert any(h.startswith("Linux · ") and h != "Linux · Prüfung"
               for h in machine.responder.hellos)


def test_update_server_replaces_it(cloud, home):
    c = start(home, cloud)
    created(c)
    (old,) = cloud.live()
    m = c.mark()
    c.cmd("update-server")
    end = final_setup(c, m, 60)
    assert end == {"ev": "setup", "done": True}
    steps = c.since(m, "setup")
    assert steps[-2] == {"ev": "setup", "pct": 98, "step": "Alter Server wird gelöscht …"}
    (new,) = cloud.live()
    assert new.id != old.id and old.deleted
    assert cloud.requests("DELETE")[-1]["path"] == f"/v1/servers/{old.id}"
    st = c.wait("state", after=m)
    assert st["server"]["host"] == new.ip and st["server"]["hetzner"]["id"] == new.id
    assert config(home)["server"]["pin"] == pin_of(new.config["cert"])
    assert new.config["tokens"] != old.config["tokens"]


def test_delete_server(cloud, home):
    c = start(home, cloud)
    created(c)
    (machine,) = cloud.live()
    m = c.mark()
    c.cmd("delete-server")
    assert c.wait("deleted", after=m) == {"ev": "deleted", "ok": True}
    assert [e["ev"] for e in c.since(m) if e["ev"] in ("state", "deleted")] == ["state", "deleted"]
    assert c.since(m, "state")[-1]["server"] is None
    assert machine.deleted and cloud.live() == []
    assert not os.path.exists(home.file("hetzner.token"))
    assert "server" not in config(home)


def test_forget_server_keeps_it_at_the_provider(cloud, home):
    c = start(home, cloud)
    created(c)
    m = c.mark()
    c.cmd("forget-server")
    assert c.wait("deleted", after=m) == {"ev": "deleted", "ok": True}
    assert c.since(m, "state")[-1]["server"] is None
    assert len(cloud.live()) == 1 and cloud.requests("DELETE") == []
    assert os.path.exists(home.file("hetzner.token"))
    assert "server" not in config(home)

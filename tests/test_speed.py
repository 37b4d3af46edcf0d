"""Speed tests on shaped emulated links: the direct test against the
speed-service stand-in and the bonded test through the stand-in server, their
accuracy, their lines, the fallback, one test at a time, failing and stalling
services, the stored result and the automatic tester."""
import json
import os
import secrets
import threading
import time

import pytest

import rawpeer
from harness.core import HANG, Core
from harness.netbed import CLOUD_IP, NetBed
from harness.standin import Standin
from standins.speedsvc import SpeedService

# name, download Mbit/s, upload Mbit/s: a 10 Mbit/s uplink among them
SHAPED = (("eth0", 50, 30), ("wlan0", 30, 20), ("rndis0", 20, 10))
LABELS = {"eth0": "LAN-Kabel", "wlan0": "WLAN", "rndis0": "Handy (USB)"}
SHORT = "1500,1000"  # shortened phases (ms) where accuracy is not the point
TOLERANCE = 0.10
# The same links with a known round trip of 40 ms.
RTT = 40
DELAYED = tuple((name, down, up, RTT // 2) for name, down, up in SHAPED)


@pytest.fixture
def bed(request, tmp_path):
    b = NetBed(links=getattr(request, "param", SHAPED))
    b.stops = []
    yield b
    for c in list(Core.live):
        c.kill()
    Core.live.clear()
    for stop in b.stops:
        stop()
    b.close()


def service(bed, **kw):
    """The speed service in the cloud; its address also takes the pings."""
    with bed.cloud.entered():
        svc = SpeedService(CLOUD_IP, 0, **kw)
    bed.stops.append(svc.close)
    return svc


def server(bed, tmp_path, key, special=None):
    cert = rawpeer.make_cert(tmp_path, "server")
    with bed.cloud.entered():
        s = Standin(tmp_path, cert, [key], listen=f"{CLOUD_IP}:0", special=special)
    bed.stops.append(s.stop)
    return {"host": CLOUD_IP, "port": s.port, "key": key, "pin": cert.pin}


def start(bed, home, svc, phases=None, mode="main", srv=None, last=None, ping=None):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    cfg = {"drasso": srv is not None, "mode": mode}
    if srv:
        cfg["server"] = srv
    with open(home.file("config.json"), "w") as f:
        json.dump(cfg, f)
    if last is not None:
        with open(home.file("lasttest.json"), "w") as f:
            json.dump(last, f)
    env = home.env(VD_TEST_PING=ping or f"{svc.host}:{svc.port}", VD_TEST_SPEED=svc.base,
                   VD_TEST_PHASES=phases)
    core = bed.start_core(home, env=env)
    core.wait("state")
    if srv:
        core.wait("stats", lambda e: len(e["links"]) == 3 and
                  all(r["state"] == "bonded" for r in e["links"]), timeout=HANG)
    return core


INTERVAL = 0.25  # between the rate lines of a phase
# What a start read from arrival times can be late by, on a busy machine:
# the slack of the lower bounds of a phase's length.
LATE = 0.05
# What a loaded machine can add to the end of a phase (the slack of the upper
# bounds): a phase not ended at its deadline runs on far longer.
OVERRUN = 2.0


class Clocked:
    """When the phases of a test began and when its lines arrived, from the
    arrival times of a core's events.

    A single line can arrive late on a busy machine, so a phase's start is
    read from all its rate lines: the n-th goes out no sooner than n intervals
    after the start (a late tick drops the ticks it missed), so the earliest of
    arrival - n intervals is the start, late only by the smallest delay of any
    of its lines."""

    def __init__(self, core, mark):
        with core.cond:
            self.lines = [(at, e) for at, e in zip(core.arrived[mark:], core.events[mark:])
                          if e.get("ev") == "speed"]

    def first(self, phase):
        for at, e in self.lines:
            if e["phase"] == phase:
                return at
        raise AssertionError(f"no {phase!r} line")

    def start(self, phase):
        ats = [at for at, e in self.lines if e["phase"] == phase]
        assert ats, f"no {phase!r} line"
        return min(at - n * INTERVAL for n, at in enumerate(ats, 1))


class Counters:
    """Received and sent bytes of all pc links, sampled every 50 ms from
    inside the pc namespace."""

    def __init__(self, bed):
        self.names = [l.name for l in bed.links]
        self.samples = []
        self.done = False
        self.bed = bed
        # The test starts once the first sample is there: a phase that begins
        # at once (a bonded ping read from the tunnels) must not begin before.
        self.sampling = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        assert self.sampling.wait(HANG), "the byte counters were never read"

    def _run(self):
        with self.bed.pc.entered():
            while not self.done:
                rx = tx = 0
                with open("/proc/thread-self/net/dev") as f:
                    for line in f.readlines()[2:]:
                        name, _, rest = line.partition(":")
                        if name.strip() in self.names:
                            rx += int(rest.split()[0])
                            tx += int(rest.split()[8])
                self.samples.append((time.monotonic(), (rx, tx)))
                self.sampling.set()
                time.sleep(0.05)

    def at(self, t, k):
        """Bytes (k 0: received, 1: sent) at time t, between the samples
        around it."""
        for (t0, v0), (t1, v1) in zip(self.samples, self.samples[1:]):
            if t0 <= t <= t1:
                return v0[k] + (v1[k] - v0[k]) * (t - t0) / (t1 - t0)
        raise AssertionError("no sample around that time")

    def mbps(self, t0, t1, k=0):
        return (self.at(t1, k) - self.at(t0, k)) * 8 / (t1 - t0) / 1e6


def speed_lines(core, mark):
    return [e for e in core.since(mark, "speed")]


def phase_runs(lines):
    """The phases in order, repeats of one phase folded."""
    out = []
    for e in lines:
        if not out or out[-1] != e["phase"]:
            out.append(e["phase"])
    return out


def raw_done(core):
    return [l for l in core.lines if '"ev":"speed"' in l and '"phase":"done"' in l][-1]


def check_key_order(line):
    pairs = json.loads(line, object_pairs_hook=lambda p: p)
    keys = [k for k, _ in pairs]
    assert keys == sorted(keys), line
    rows = dict(pairs)["links"]
    for row in rows or []:
        assert [k for k, _ in row] == ["name", "label", "down", "up", "ping"], line


def within(got, want, tol=TOLERANCE):
    return abs(got - want) <= tol * want


def test_direct_test_reads_each_link_and_stores_the_result(bed, home):
    """Real 9 s and 7 s phases."""
    svc = service(bed)
    core = start(bed, home, svc)
    m = core.mark()
    core.cmd("speedtest")
    done = core.wait("speed", lambda e: e["phase"] == "done", timeout=HANG, after=m)
    state = core.wait("state", after=m)
    clock = Clocked(core, m)
    lines = speed_lines(core, m)
    assert phase_runs(lines) == ["start", "ping", "down", "up", "done"]
    assert lines[0] == {"ev": "speed", "phase": "start", "auto": False}
    assert lines[1] == {"ev": "speed", "phase": "ping", "mbps": 0}
    downs = [e for e in lines if e["phase"] == "down"]
    ups = [e for e in lines if e["phase"] == "up"]
    assert 34 <= len(downs) <= 38 and 26 <= len(ups) <= 30
    t_down, t_up, t_done = clock.start("down"), clock.start("up"), clock.first("done")
    assert 9.0 - LATE <= t_up - t_down <= 9.0 + OVERRUN
    assert 7.0 - LATE <= t_done - t_up <= 7.0 + OVERRUN

    check_key_order(raw_done(core))
    assert done["bonded"] is False
    rows = {r["name"]: r for r in done["links"]}
    assert [r["name"] for r in done["links"]] == ["eth0", "wlan0", "rndis0"]
    report = []
    for name, down, up in SHAPED:
        r = rows[name]
        assert r["label"] == LABELS[name]
        report.append(f"{name} down {r['down']:.2f}/{down} up {r['up']:.2f}/{up}")
        assert within(r["down"], down), report
        assert within(r["up"], up), report
        assert r["ping"] > 0
    print("direct:", "; ".join(report), f"total {done['down']:.2f}/{done['up']:.2f}")
    assert within(done["down"], bed.total_down())
    assert within(done["up"], bed.total_up())
    assert done["ping"] == min(r["ping"] for r in done["links"])
    # Every link's workers connected over that link.
    for link in bed.links:
        st = svc.stats(link.ip)
        assert (st.conns, st.down_requests, st.up_requests) == (7, 4, 3), link.name

    result = {k: done[k] for k in ("at", "down", "up", "ping", "bonded", "links")}
    assert state["lasttest"] == result
    with open(home.file("lasttest.json")) as f:
        assert json.load(f) == result
    assert os.stat(home.file("lasttest.json")).st_mode & 0o777 == 0o600
    assert not os.path.exists(home.file("lasttest.json.tmp"))


def test_bonded_test_reads_what_the_bond_carries(bed, home, tmp_path):
    """Real 9 s and 7 s phases through the stand-in server; a stored result
    lends the bonded result its link rows."""
    srv = server(bed, tmp_path, secrets.token_hex(32))
    rows = [{"name": "eth0", "label": "LAN-Kabel", "down": 44.5, "up": 20, "ping": 3.25}]
    last = {"at": int(time.time() * 1000), "down": 44.5, "up": 20, "ping": 3.25,
            "bonded": False, "links": rows}
    core = start(bed, home, service(bed), mode="bond", srv=srv, last=last)
    counters = Counters(bed)
    m = core.mark()
    core.cmd("speedtest")
    done = core.wait("speed", lambda e: e["phase"] == "done", timeout=HANG, after=m)
    time.sleep(0.2)
    counters.done = True
    lines = speed_lines(core, m)
    assert phase_runs(lines) == ["start", "ping", "down", "up", "done"]
    assert done["bonded"] is True
    assert done["links"] == rows
    check_key_order(raw_done(core))
    # Shaped links without a delay: a round trip of a few milliseconds, which
    # a loaded machine only lengthens.
    assert 0 < done["ping"] < 100

    clock = Clocked(core, m)
    t_down, t_up, t_done = clock.start("down"), clock.start("up"), clock.first("done")
    assert 9.0 - LATE <= t_up - t_down <= 9.0 + OVERRUN
    carried = counters.mbps(t_down, t_up)
    carried_up = counters.mbps(t_up, t_done, 1)
    print(f"bonded: down {done['down']:.2f}, links carried {carried:.2f}; "
          f"up {done['up']:.2f}, links carried {carried_up:.2f}")
    assert within(done["down"], carried)
    # The upload's average holds the multiplexer's slower start, which the
    # peak makes up in part; the server's side takes data in bursts (a stream
    # waits for its slowest tunnel), so the peak can come near the links' rate
    # but never beyond it.
    assert carried_up * 0.75 <= done["up"] <= bed.total_up() * (1 + TOLERANCE)
    with open(home.file("lasttest.json")) as f:
        assert json.load(f)["links"] == rows


@pytest.mark.parametrize("bed", [DELAYED], indirect=True, ids=["40 ms round trip"])
def test_bonded_ping_reads_the_round_trip_as_the_direct_one_does(bed, home, tmp_path):
    """The stand-in sends on "velquin:down" until the stream is closed; the
    bonded ping still reads the links' round trip, as the direct test's ping
    over the same links does."""
    srv = server(bed, tmp_path, secrets.token_hex(32))
    core = start(bed, home, service(bed), phases=SHORT, mode="bond", srv=srv)
    pings = {}
    for mode in ("bond", "main"):
        core.cmd("mode", mode=mode)
        core.wait_new("state", lambda e: e["pmode"] == mode)
        m = core.mark()
        core.cmd("speedtest")
        done = core.wait("speed", lambda e: e["phase"] == "done", timeout=HANG, after=m)
        assert done["bonded"] is (mode == "bond")
        pings[mode] = done["ping"]
    print(f"ping: bonded {pings['bond']:.2f} ms, direct {pings['main']:.2f} ms")
    # A loaded machine only adds to a round trip.
    for mode, ping in pings.items():
        assert RTT * 0.75 <= ping <= 200, mode
    assert pings["bond"] != 100


def test_bonded_falls_back_to_direct(bed, home, tmp_path):
    """A server whose speed targets reset: the bonded attempt measures
    nothing, the direct test follows in the same run."""
    srv = server(bed, tmp_path, secrets.token_hex(32), special="reset")
    svc = service(bed)
    core = start(bed, home, svc, phases=SHORT, mode="bond", srv=srv)
    m = core.mark()
    core.cmd("speedtest")
    done = core.wait("speed", lambda e: e["phase"] == "done", timeout=HANG, after=m)
    lines = speed_lines(core, m)
    # One start and the bonded ping, then the direct test's own ping and
    # phases, one done.
    pings = [i for i, e in enumerate(lines) if e["phase"] == "ping"]
    assert len(pings) == 2, phase_runs(lines)
    bonded, direct = lines[:pings[1]], lines[pings[1]:]
    assert phase_runs(direct) == ["ping", "down", "up", "done"]
    # The bonded phases end with their streams, which are reset at once; a
    # busy machine may still let a tick of them pass first, carrying nothing.
    runs = phase_runs(bonded)
    assert runs[:2] == ["start", "ping"] and set(runs[2:]) <= {"down", "up"}, runs
    assert all(e["mbps"] == 0 for e in bonded[2:]), bonded
    assert done["bonded"] is False
    assert [r["name"] for r in done["links"]] == ["eth0", "wlan0", "rndis0"]
    assert done["down"] > 0 and done["up"] > 0


def test_one_test_at_a_time(bed, home):
    """Mode "bond" without a server: the direct test. A second and a third
    command while it runs produce no line; once it ended, one more runs."""
    svc = service(bed)
    core = start(bed, home, svc, phases=SHORT, mode="bond")
    m = core.mark()
    core.cmd("speedtest")
    core.cmd("speedtest")
    core.wait("speed", lambda e: e["phase"] == "down", timeout=HANG, after=m)
    core.cmd("speedtest")
    done = core.wait("speed", lambda e: e["phase"] == "done", timeout=HANG, after=m)
    time.sleep(0.5)
    lines = speed_lines(core, m)
    assert [e["phase"] for e in lines].count("start") == 1
    assert [e["phase"] for e in lines].count("done") == 1
    assert done["bonded"] is False
    m2 = core.mark()
    core.cmd("speedtest")
    core.wait("speed", lambda e: e["phase"] == "done", timeout=HANG, after=m2)
    assert phase_runs(speed_lines(core, m2)) == ["start", "ping", "down", "up", "done"]


def test_stalled_service_ends_the_phases_on_time(bed, home):
    """The service stops reading and sending 1 s into every connection."""
    svc = service(bed, mode="stall", stall_after=1.0)
    core = start(bed, home, svc, phases="3000,2000")
    m = core.mark()
    core.cmd("speedtest")
    done = core.wait("speed", lambda e: e["phase"] == "done", timeout=HANG, after=m)
    clock = Clocked(core, m)
    t_down, t_up, t_done = clock.start("down"), clock.start("up"), clock.first("done")
    # Each phase ends at its deadline, late only by what the machine adds.
    assert 3.0 - LATE <= t_up - t_down <= 3.0 + OVERRUN
    assert 2.0 - LATE <= t_done - t_up <= 2.0 + OVERRUN
    # What came before the stall counts.
    assert all(r["down"] > 0 and r["up"] > 0 for r in done["links"])


@pytest.mark.parametrize("mode", ["refuse", "reset", "status"])
def test_failing_service(bed, home, mode):
    """Refused connections measure nothing and store nothing. Reset ones
    download nothing; of an upload only what the service's system
    acknowledged before the reset counts. An error status still carries
    bodies that count."""
    svc = service(bed, mode=mode)
    pinged = service(bed)
    core = start(bed, home, svc, phases=SHORT, ping=f"{pinged.host}:{pinged.port}")
    m = core.mark()
    core.cmd("speedtest")
    done = core.wait("speed", lambda e: e["phase"] == "done", timeout=HANG, after=m)
    state = core.wait("state", after=m)
    rows = {r["name"]: r for r in done["links"]}
    assert list(rows) == ["eth0", "wlan0", "rndis0"]
    assert all(r["ping"] > 0 for r in rows.values())
    if mode == "status":
        assert all(r["down"] > 0 and r["up"] > 0 for r in rows.values())
    else:
        assert done["down"] == 0 and all(r["down"] == 0 for r in rows.values())
    if mode == "reset":
        assert all(rows[name]["up"] < up / 2 for name, _, up in SHAPED), rows
    if mode == "refuse":
        assert done["up"] == 0 and all(r["up"] == 0 for r in rows.values())
        assert "lasttest" not in state
        assert not os.path.exists(home.file("lasttest.json"))
    else:
        assert state["lasttest"]["at"] == done["at"]


def test_no_link_sends_start_and_zero_done(netns, home):
    core = Core(home, env=home.env(VD_TEST_SPEED="http://127.0.0.1:9"))
    core.wait("state")
    m = core.mark()
    core.cmd("speedtest")
    core.wait("state", after=m)
    assert [l for l in core.lines if '"ev":"speed"' in l][-2:] == [
        '{"auto":false,"ev":"speed","phase":"start"}',
        '{"at":%d,"bonded":false,"down":0,"ev":"speed","links":null,"phase":"done","ping":0,'
        '"up":0}' % speed_lines(core, m)[-1]["at"]]
    assert not os.path.exists(home.file("lasttest.json"))


def test_automatic_tester_by_age_of_the_stored_result(netns, tmp_path):
    """8 s after start a test runs when the stored result is missing or older
    than 6 h; a younger one, or one from the future, is left alone."""
    from harness.env import Home
    now = int(time.time() * 1000)
    hour = 3600 * 1000
    cases = {"none": None, "7h": now - 7 * hour, "5h": now - 5 * hour, "future": now + hour}
    cores = {}
    # Before any core starts: each one's own 8 s count from its start only
    # comes later.
    t0 = time.monotonic()
    for name, at in cases.items():
        home = Home(tmp_path / name)
        os.makedirs(home.data_dir, mode=0o700)
        if at is not None:
            with open(home.file("lasttest.json"), "w") as f:
                json.dump({"at": at, "down": 10, "up": 5, "ping": 3, "bonded": False,
                           "links": None}, f)
        cores[name] = Core(home, env=home.env(VD_TEST_SPEED="http://127.0.0.1:9"))
    for name in ("none", "7h"):
        start = cores[name].wait("speed", timeout=HANG)
        assert start == {"ev": "speed", "phase": "start", "auto": True}, name
        assert time.monotonic() - t0 >= 7.5, name
    time.sleep(max(0, t0 + 10 - time.monotonic()))
    for name in ("5h", "future"):
        assert cores[name].all("speed") == [], name


def test_paced_service_gives_each_link_its_rate(bed, home):
    """The service paces each peer address on its own, below what the link's
    shaping allows."""
    pace = {"10.77.1.2": 15, "10.77.3.2": 5}
    svc = service(bed, pace=pace)
    core = start(bed, home, svc, phases="3000,3000")
    m = core.mark()
    core.cmd("speedtest")
    done = core.wait("speed", lambda e: e["phase"] == "done", timeout=HANG, after=m)
    rows = {r["name"]: (r["down"], r["up"]) for r in done["links"]}
    for link in bed.links:
        down, up = rows[link.name]
        want = pace.get(link.ip)
        # A loaded machine slows the stand-in and the core, never speeds
        # them up: half the rate still tells a paced link from its shaping.
        if want is None:
            assert link.down / 2 <= down <= link.down * (1 + TOLERANCE), rows
            assert link.up / 2 <= up <= link.up * (1 + TOLERANCE), rows
            continue
        assert want / 2 <= down <= want * (1 + TOLERANCE), rows
        # A paced reader's system still takes a receive buffer's worth ahead
        # of it, and that counts as taken.
        assert want / 2 <= up <= want * 1.25, rows

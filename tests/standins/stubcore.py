"""The stand-in core of the shell's tests (started through ./stubcore).

It speaks the core's line protocol far enough for the shell: a `state` line at
start and on {"cmd":"state"}, {"cmd":"drasso","on":…} switches its flag, and
{"cmd":"quit"} or the end of its input ends it. Everything it sees goes to
the file STUB_LOG as JSON lines: its arguments and open descriptors at start,
every input line, its end.

STUB_MODE, a comma-separated list, changes its behaviour:
  ignore-quit      "quit" is ignored
  ignore-eof       the end of the input is ignored
  exit-after=S     ends by itself (exit code 3) after S seconds
  close-stdout     closes its output after the first line and lives on
  close-stdin      closes its input after the first line and lives on
  deaf             reads nothing of its input until it gets SIGUSR1
  burst=N          writes N numbered lines {"ev":"n","i":k} at start
  odd              writes lines the shell must clean or drop, at start
  tail             writes a last line without a line feed when it ends
  no-state         writes no state line at start
  lasttest         the state line carries a last test result
  play             a stats line every second, as bench/page scripts it (below)
STUB_CTL names a FIFO: lines written into it go to the output as they are.
In play mode a line {"play": SCENE} there sets what the core has to tell
instead: "idle" (no links, nothing carried; where it starts), "traffic" (the
feature on, a server, three links with moving figures), "speedtest" (a test
of 16 s as the core reports it, on top of the traffic) and "diag" (the
adapter list, as answering {"cmd":"diag"}, which it also answers).
STUB_RESTORE_SLEEP: seconds a --restore run takes ("hang": it never ends).
"""
import json
import os
import signal
import sys
import threading
import time

LOG = os.environ.get("STUB_LOG")
MODE = {}
for part in filter(None, os.environ.get("STUB_MODE", "").split(",")):
    k, _, v = part.partition("=")
    MODE[k] = v
out_lock = threading.Lock()
drasso = False


def log(**rec):
    if not LOG:
        return
    rec.setdefault("pid", os.getpid())
    rec.setdefault("t", time.time())
    with open(LOG, "a") as f:
        f.write(json.dumps(rec) + "\n")


def write(data):
    with out_lock:
        try:
            os.write(1, data)
        except OSError:
            if "close-stdout" not in MODE:
                finish(4)


def finish(code=0):
    if "tail" in MODE:
        try:
            os.write(1, b'{"ev":"tail"}')
        except OSError:
            pass
    log(exit=code)
    os._exit(code)


def line(ev):
    """An event as the core writes it: one compact line, keys sorted."""
    return (json.dumps(ev, separators=(",", ":"), sort_keys=True) + "\n").encode()


def state(**more):
    ev = {"drasso": drasso, "ev": "state", "pmode": "main", "server": None, "version": "1.0.0"}
    if "lasttest" in MODE:
        ev["lasttest"] = {"at": 1700000000000, "down": 87.46, "up": 20.5, "ping": 12,
                          "bonded": True, "links": []}
    ev.update(more)
    return ev


def state_line():
    return line(state())


def open_fds():
    fds = []
    for name in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue  # the listing's own descriptor, gone already
        if not target.startswith("/proc/"):
            fds.append([int(name), target])
    return sorted(fds)


def relay_ctl(path):
    while True:
        with open(path, "rb") as f:
            for line in f:
                if "play" in MODE and line.startswith(b'{"play"'):
                    play(json.loads(line)["play"])
                else:
                    write(line)


def event(**ev):
    write(line(ev))


PLAY_SERVER = {"host": "49.13.1.2", "port": 443, "outdated": False,
               "hetzner": {"id": 1, "type": "cx23", "location": "nbg1", "city": "Nürnberg",
                           "eur_month": 4.71, "arch": "amd64", "build": "1"}}
PLAY_LINKS = [("eth0", "LAN-Kabel", "192.168.178.24", 452, 92, 9.4),
              ("wlan0", "WLAN", "192.168.2.31", 318, 61, 16.8),
              ("usb0", "iPhone (USB)", "172.20.10.2", 88, 24, 31.2)]
scene = "idle"


def play(what):
    global scene, drasso
    if what == "speedtest":
        threading.Thread(target=play_speedtest, daemon=True).start()
    elif what == "diag":
        event(ev="diag", ifaces=[
            {"name": n, "port": label, "up": True, "running": True, "addrs": [ip + "/24"],
             "used": True, "why": "wird genutzt"} for n, label, ip, *_ in PLAY_LINKS])
    else:
        scene = what
        drasso = scene != "idle"
        event(**(state(server=PLAY_SERVER, pmode="bond") if drasso else state()))


def play_stats():
    """Once a second, like the core's stats loop; the figures move as a
    link's rate does."""
    import math
    import random
    k = 0
    while True:
        time.sleep(1)
        k += 1
        if scene == "idle":
            event(ev="stats", links=[], down=0, up=0, mode="off", phone_waiting=False,
                  order_wrong=False)
            continue
        w = 40 * math.sin(k / 6)
        rows = [(n, label, ip, (d + w * (1 - 1.5 * i) + 20 * random.random()) * 1e6, u * 1e6, ping)
                for i, (n, label, ip, d, u, ping) in enumerate(PLAY_LINKS)]
        down = sum(r[3] for r in rows)
        event(ev="stats", down=down, up=sum(r[4] for r in rows), mode="bonded",
              phone_waiting=False, order_wrong=False,
              links=[{"name": n, "label": label, "ip": ip, "on": True, "state": "bonded",
                      "down": d, "up": u, "ping": ping, "share": d / down}
                     for n, label, ip, d, u, ping in rows])


def play_speedtest():
    """Ping for a second, download to 9 s, upload to 16 s, a line every 250 ms."""
    import random
    event(ev="speed", phase="start", auto=False)
    event(ev="speed", phase="ping", mbps=0)
    start = time.monotonic()
    for tick in range(4, 64):
        time.sleep(max(0, start + tick / 4 - time.monotonic()))
        t = tick / 4
        if t < 9:
            event(ev="speed", phase="down", mbps=820 + 60 * random.random())
        else:
            event(ev="speed", phase="up", mbps=410 + 30 * random.random())
    event(ev="speed", phase="done", at=int(time.time() * 1000), down=861.4, up=178.6, ping=9,
          bonded=True, links=[{"name": n, "label": label, "down": d, "up": u, "ping": p}
                              for n, label, _, d, u, p in PLAY_LINKS])


def main():
    global drasso
    args = sys.argv[1:]
    if "--restore" in args:
        log(argv=args)
        wait = os.environ.get("STUB_RESTORE_SLEEP", "0")
        if wait == "hang":
            while True:
                time.sleep(60)
        time.sleep(float(wait))
        log(restored=True)
        return
    log(argv=args, fds=open_fds())

    if "exit-after" in MODE:
        threading.Timer(float(MODE["exit-after"]), finish, args=(3,)).start()
    if os.environ.get("STUB_CTL"):
        threading.Thread(target=relay_ctl, args=(os.environ["STUB_CTL"],), daemon=True).start()

    if "no-state" not in MODE:
        write(state_line())
    if "play" in MODE:
        threading.Thread(target=play_stats, daemon=True).start()
    if "close-stdout" in MODE:
        os.close(1)
    if "close-stdin" in MODE:
        os.close(0)
        log(closed="stdin")
        while True:
            time.sleep(60)
    if "deaf" in MODE:
        heard = threading.Event()
        signal.signal(signal.SIGUSR1, lambda *_: heard.set())
        log(deaf=True)
        while not heard.wait(0.05):
            pass
    if "burst" in MODE:
        write(b"".join(b'{"ev":"n","i":%d}\n' % i for i in range(1, int(MODE["burst"]) + 1)))
    if "odd" in MODE:
        write(b'  {"ev":"odd","i":1}\r\n'   # blanks and a carriage return: trimmed
              b'\n'                          # empty: dropped
              b'x{"ev":"odd","i":2}\n'       # does not start with "{": dropped
              b'{"ev":"odd","i":3,"s":"a\xffb"}\n'  # invalid UTF-8: replaced
              b'{"ev":"odd","i":4} 1\n'      # not one JSON object: dropped
              b'[{"ev":"odd","i":5}]\n'      # an array: dropped
              b'\xc2\xa0{"ev":"odd","i":6}\xe2\x80\x83\n'  # Unicode blanks: trimmed
              b'{"ev":"odd","i":7}\n')

    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        log(**{"in": line})
        try:
            cmd = json.loads(line)
        except ValueError:
            continue
        if not isinstance(cmd, dict):
            continue
        name = cmd.get("cmd")
        if name == "state":
            write(state_line())
        elif name == "drasso":
            drasso = cmd.get("on") is True
            write(state_line())
        elif name == "diag" and "play" in MODE:
            play("diag")
        elif name == "quit" and "ignore-quit" not in MODE:
            finish(0)
    log(eof=True)
    if "ignore-eof" in MODE:
        while True:
            time.sleep(60)
    finish(0)


main()

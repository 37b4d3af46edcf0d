"""The core as a process: start-up, flags, the line protocol, shutdown."""
import json
import os
import signal
import time

import pytest

from harness.core import Core, run_core, wait_until

STATE_PLAIN = '{"drasso":false,"ev":"state","pmode":"main","server":null,"version":"1.0.0"}'


def lines_except(core, kinds=("fatal", "stats")):
    return [l for l in core.lines if json.loads(l).get("ev") not in kinds]


def test_startup_state_and_config(netns, home):
    c = Core(home)
    c.wait("state")
    assert lines_except(c)[0] == STATE_PLAIN
    c.cmd("mode", mode="bond")
    st = c.wait_new("state")
    assert st["pmode"] == "bond"
    cfg = json.load(open(home.file("config.json")))
    assert cfg["mode"] == "bond" and cfg["off"] == {} and cfg["drasso"] is False
    assert os.stat(home.data_dir).st_mode & 0o777 == 0o700
    assert os.stat(home.file("config.json")).st_mode & 0o777 == 0o600


@pytest.mark.parametrize("mode", ["spread", "", "BOND", 3, None])
def test_mode_other_than_main_or_bond_does_nothing(core, mode):
    m = core.mark()
    core.send({"cmd": "mode", "mode": mode} if mode is not None else {"cmd": "mode"})
    core.cmd("fixorder")  # a marker: commands before it have had their chance
    core.wait_new("fixorder")
    time.sleep(0.2)
    assert [e["ev"] for e in core.since(m) if e["ev"] not in ("stats", "fatal")] == ["fixorder"]


def test_mode_from_the_file_stays_as_it_was(netns, home):
    # A mode the command would refuse is kept from the file, also through a
    # save; the command still sets only the two there are.
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(home.file("config.json"), "w") as f:
        json.dump({"drasso": False, "mode": "spread", "off": {}}, f)
    c = Core(home)
    assert c.wait("state")["pmode"] == "spread"
    c.cmd("link", name="wlan0", on=False)  # a save
    c.cmd("state")
    assert c.wait_new("state")["pmode"] == "spread"
    c.stop()
    saved = json.load(open(home.file("config.json")))
    assert saved["mode"] == "spread" and saved["off"] == {"wlan0": True}


def test_link_switches_off_and_on(core, home):
    cases = [
        ({"cmd": "link", "name": "wlan0"}, {"wlan0": True}),            # no "on": off
        ({"cmd": "link", "name": "eth0", "on": False}, {"wlan0": True, "eth0": True}),
        ({"cmd": "link", "name": "wlan0", "on": True}, {"eth0": True}),
        ({"cmd": "link", "name": "eth0", "on": "true"}, {"eth0": True}),  # not a bool: off
        ({"cmd": "link", "on": False}, {"eth0": True, "": True}),        # no name: ""
    ]
    for cmd, want in cases:
        core.send(cmd)

        def written():
            try:
                return json.load(open(home.file("config.json"))).get("off") == want
            except (OSError, ValueError):
                return False
        wait_until(written, what=f"{want} in config.json")
        assert json.load(open(home.file("config.json")))["off"] == want, cmd
    # "link" answers nothing itself.
    assert not [e for e in core.all() if e["ev"] not in ("state", "stats", "fatal")]


def test_fixorder(core):
    core.cmd("fixorder")
    line = None
    core.wait_new("fixorder")
    for l in core.lines:
        if '"ev":"fixorder"' in l:
            line = l
    assert line == ('{"ev":"fixorder","msg":"Unter Linux wählt Velquin Drasso die Leitungen '
                    'selbst – hier ist nichts umzustellen.","ok":false}')


def test_lines_that_are_no_command_get_no_answer(core):
    m = core.mark()
    for raw in ["", "   ", "not json", "[1,2]", "null", "42", '"text"', "{broken",
                '{"cmd":"nosuch"}', '{"cmd":7}', '{"nocmd":true}', '{"cmd":null}',
                '{"cmd":"quote","token":5}', '{"cmd":["state"]}']:
        core.send(raw + "\n")
    core.cmd("fixorder")
    core.wait_new("fixorder")
    time.sleep(0.3)
    kinds = [e["ev"] for e in core.since(m) if e["ev"] not in ("stats", "fatal")]
    # The quote with a token of the wrong type still runs, with the empty token.
    assert sorted(kinds) == ["fixorder", "quote"]
    assert core.running()


def test_two_state_commands_give_two_whole_lines(core):
    m = core.mark()
    core.send('{"cmd":"state"}\n{"cmd":"state"}\n')
    core.wait("state", after=m)
    wait_until(lambda: len(core.since(m, "state")) >= 2, what="the second state")
    states = core.since(m, "state")
    assert len(states) == 2
    assert all(l.startswith('{"drasso":') for l in core.lines if '"ev":"state"' in l)


def test_state_keys_in_order_with_a_last_result(netns, home):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(home.file("lasttest.json"), "w") as f:
        f.write('{"at":1700000000000,"down":12.5,"up":3,"ping":20.25,"bonded":false,'
                '"links":[{"name":"eth0","label":"LAN-Kabel","down":12.5,"up":3,"ping":20.25}]}')
    c = Core(home)
    c.wait("state")
    line = lines_except(c)[0]
    keys = [k for k in ('"drasso"', '"ev"', '"lasttest"', '"pmode"', '"server"', '"version"')]
    pos = [line.index(k) for k in keys]
    assert pos == sorted(pos)
    assert ('"lasttest":{"at":1700000000000,"down":12.5,"up":3,"ping":20.25,"bonded":false,'
            '"links":[{"name":"eth0","label":"LAN-Kabel","down":12.5,"up":3,"ping":20.25}]}') in line


@pytest.mark.parametrize("content", ['{"at":0,"down":1}', '{"at":-5}', '{"at":"x"}', "garbage"])
def test_bad_last_result_is_not_shown(netns, home, content):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(home.file("lasttest.json"), "w") as f:
        f.write(content)
    c = Core(home)
    assert "lasttest" not in c.wait("state")


def test_feature_on_at_start_sends_two_states(netns, home):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(home.file("config.json"), "w") as f:
        f.write('{"drasso": true, "mode": "bond"}')
    c = Core(home)
    c.wait("state")
    wait_until(lambda: len(c.all("state")) >= 2, what="the second state")
    first = [e for e in c.all() if e["ev"] not in ("fatal", "stats", "toast")][:2]
    assert [e["ev"] for e in first] == ["state", "state"]
    assert all(e["drasso"] is True and e["pmode"] == "bond" for e in first)


def test_corrupt_config_survives_as_broken(netns, home):
    os.makedirs(home.data_dir, mode=0o700, exist_ok=True)
    with open(home.file("config.json"), "w") as f:
        f.write('{"drasso": true, "server": {"host": "x"')
    c = Core(home)
    st = c.wait("state")
    assert st["drasso"] is False and st["server"] is None
    c.cmd("mode", mode="bond")
    c.wait_new("state")
    c.stop()
    assert open(home.file("config.json.broken")).read() == '{"drasso": true, "server": {"host": "x"'
    assert json.load(open(home.file("config.json")))["mode"] == "bond"


@pytest.mark.parametrize("how", ["quit", "eof", "sigterm", "sigint", "long line"])
def test_ways_to_end(netns, home, how):
    c = Core(home)
    c.wait("state")
    if how == "quit":
        c.cmd("quit")
    elif how == "eof":
        c.close_stdin()
    elif how == "sigterm":
        c.signal(signal.SIGTERM)
    elif how == "sigint":
        c.signal(signal.SIGINT)
    else:
        # 1.1 MiB without a line break: reading stops there and the core ends.
        try:
            c.send("{" + "x" * (1100 * 1024) + "\n")
        except BrokenPipeError:
            pass
    assert c.wait_exit() == 0
    assert all(l.startswith("{") and l.endswith("}") for l in c.lines)


def test_quit_after_a_signal_changes_nothing(netns, home):
    c = Core(home)
    c.wait("state")
    c.signal(signal.SIGTERM)
    try:
        c.cmd("quit")
        c.signal(signal.SIGTERM)
    except (BrokenPipeError, ProcessLookupError):
        pass
    assert c.wait_exit() == 0


def test_a_long_line_below_the_limit_is_read(core):
    # Just under 1 MiB: skipped as a command of no kind, the core goes on.
    core.send('{"cmd":"nosuch","pad":"' + "x" * (1000 * 1024) + '"}\n')
    core.cmd("fixorder")
    core.wait_new("fixorder")
    assert core.running()


FLAG_CASES = [
    (["--bogus"], 2, "flag provided but not defined: -bogus"),
    (["--dir"], 2, "flag needs an argument: -dir"),
    (["-h"], 0, "Usage of velquin-drasso-core:"),
    (["-help"], 0, "Usage of velquin-drasso-core:"),
]


@pytest.mark.parametrize("args,rc,first", FLAG_CASES)
def test_flag_errors_and_help(netns, home, args, rc, first):
    p = run_core(home, args)
    assert p.returncode == rc
    assert p.stdout == b""
    err = p.stderr.decode()
    assert err.splitlines()[0] == first
    assert "Datenordner" in err and "Systemteile prüfen" in err


def test_restore_without_marker_changes_nothing(netns, home):
    d = os.path.join(home.root, "dd")
    p = run_core(home, ["--restore", "--dir", d])
    assert p.returncode == 0 and p.stdout == b""
    # Only the lock that keeps a restore run and a running core apart.
    assert os.listdir(d) in ([], ["core.lock"])


def test_selftest_wins_over_restore(netns, home):
    d = os.path.join(home.root, "dd")
    p = run_core(home, ["--restore", "--selftest", "--dir=" + d])
    assert p.returncode == 0
    assert isinstance(json.loads(p.stdout), dict)


def test_empty_dir_flag_means_the_default(netns, home):
    c = Core(home, args=["--dir="])
    c.wait("state")
    c.cmd("mode", mode="bond")
    c.wait_new("state")
    assert os.path.exists(home.file("config.json"))

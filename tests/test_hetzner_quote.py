"""The quote command against the stand-in of the cloud API: offers, prices
and every failure text."""
import json
import socket
import time

import pytest

from harness.core import HANG, Core
from standins.hzapi import TOKEN, error_body, server_type
from test_hetzner_setup import api  # noqa: F401

NO_CONNECTION = "Keine Verbindung zu Hetzner. Bitte Internet prüfen."
BAD_TOKEN = "Das Hetzner-Token stimmt nicht oder hat keine Lese- und Schreibrechte."
NO_OFFER = "Hetzner bietet gerade keinen passenden Server an. Bitte später nochmal versuchen."


def start(home, base):
    c = Core(home, env=home.env(VD_HZ_API=base))
    c.wait("state")
    return c


def quote(core, token=TOKEN, timeout=HANG):
    core.cmd("quote", token=token)
    return core.wait_new("quote", timeout=timeout)


def price(loc, monthly, hourly="0.0100", traffic=20 * 2 ** 40):
    return {"location": loc, "price_hourly": {"net": "0", "gross": hourly},
            "price_monthly": {"net": "0", "gross": monthly}, "included_traffic": traffic}


def no_ipv4(api):
    api.pricing = {"pricing": {"primary_ips": []}}


def picks(ev):
    assert ev["ok"] is True, ev
    return [(o["type"], o["location"]) for o in ev["options"]]


CATALOGS = [
    ("default catalog: cheap types, two per location, six in all", None, [
        ("cx22", "fsn1"), ("cax11", "fsn1"), ("cx22", "hel1"),
        ("cax11", "hel1"), ("cx22", "nbg1"), ("cax11", "nbg1")]),
    ("filter", [
        server_type("mem8", 2, 8.0, prices=[price("fsn1", "9.00")]),
        server_type("mem8half", 2, 8.5, prices=[price("fsn1", "1.00")]),
        server_type("onecore", 1, 2.0, prices=[price("fsn1", "1.00")]),
        server_type("old", 2, 2.0, deprecated=True, prices=[price("fsn1", "1.00")]),
        server_type("going", 2, 2.0, deprecation={"announced": "2024-01-01T00:00:00+00:00",
                                                  "unavailable_after": "2024-04-01T00:00:00+00:00"},
                    prices=[price("fsn1", "1.00")]),
        server_type("goingempty", 2, 2.0, deprecation={}, prices=[price("fsn1", "1.00")]),
        server_type("dedicated", 2, 2.0, cpu="dedicated", prices=[price("fsn1", "1.00")]),
        server_type("abroad", 2, 2.0, prices=[price("ash", "0.10"), price("sin", "0.20"),
                                              price("hel1", "5.00")]),
    ], [("abroad", "hel1"), ("mem8", "fsn1")]),
    ("per location cap and sort by total, then location", [
        server_type("a", 2, 2.0, prices=[price("nbg1", "3.00"), price("fsn1", "3.00")]),
        server_type("b", 2, 2.0, prices=[price("fsn1", "2.00")]),
        server_type("c", 2, 2.0, prices=[price("fsn1", "1.00")]),
        server_type("d", 2, 2.0, prices=[price("hel1", "4.00"), price("nbg1", "3.00")]),
    ], [("c", "fsn1"), ("b", "fsn1"), ("a", "nbg1"), ("d", "nbg1"), ("d", "hel1")]),
    ("three locations with three types each give six", [
        server_type(f"t{i}", 2, 2.0, prices=[price(l, f"{i}.00") for l in ("hel1", "nbg1", "fsn1")])
        for i in (1, 2, 3)
    ], [("t1", "fsn1"), ("t1", "hel1"), ("t1", "nbg1"),
        ("t2", "fsn1"), ("t2", "hel1"), ("t2", "nbg1")]),
]


@pytest.mark.parametrize("what,types,want", CATALOGS, ids=[c[0] for c in CATALOGS])
def test_offers_are_filtered_sorted_and_capped(api, home, what, types, want):
    if types is not None:
        api.server_types = types
    c = start(home, api.base)
    assert picks(quote(c)) == want


def test_offer_fields_and_ipv4_price_added(api, home):
    api.server_types = [server_type("cax11", 2, 4.0, arch="arm", prices=[
        price("fsn1", "3.7900", "0.0060", traffic=20 * 2 ** 40),
        price("hel1", "3.0000", "0.0050")])]
    api.pricing = {"pricing": {"primary_ips": [
        {"type": "ipv6", "prices": [price("fsn1", "9.00", "9.00")]},
        {"type": "ipv4", "prices": [price("fsn1", "0.5000", "0.0008")]},
        # A later entry for a location replaces an earlier one.
        {"type": "ipv4", "prices": [price("fsn1", "0.6000", "0.0010")]},
    ]}}
    c = start(home, api.base)
    ev = quote(c)
    fsn = {"type": "cax11", "location": "fsn1", "city": "Falkenstein", "cores": 2, "memory": 4,
           "traffic_tb": 20, "total": 4.39, "hourly": 0.007, "arch": "arm64"}
    assert len(ev["options"]) == 2
    got = ev["options"][1]
    for k in ("total", "hourly", "traffic_tb"):
        assert got[k] == pytest.approx(fsn[k]), k
    assert {k: v for k, v in got.items() if k not in ("total", "hourly", "traffic_tb")} == \
        {k: v for k, v in fsn.items() if k not in ("total", "hourly", "traffic_tb")}
    # hel1 has no IPv4 price: its total is the server's alone.
    assert ev["options"][0]["location"] == "hel1" and ev["options"][0]["total"] == 3
    assert ev["options"][0]["city"] == "Helsinki"
    # The members of an offer keep their field order on the line.
    line = next(l for l in c.lines if '"ev":"quote"' in l)
    keys = ["type", "location", "city", "cores", "memory", "traffic_tb", "total", "hourly", "arch"]
    first = line[line.index('"options":[{') + len('"options":[{'):]
    assert [k for k in json.loads("{" + first.split("}")[0] + "}")] == keys


def test_offers_without_the_pricing_call(api, home):
    api.fail("GET", r"/v1/pricing", 500, message="pricing down")
    c = start(home, api.base)
    ev = quote(c)
    assert [o["total"] for o in ev["options"]] == [4.5101] * 6
    assert [o["hourly"] for o in ev["options"]] == [0.0071] * 6


@pytest.mark.parametrize("text", ["abc", "NaN", "nan", "inf", "-Infinity", "1e999", "", " 4.5",
                                  "4,50", "0x10"])
def test_a_price_that_is_not_a_finite_number_counts_as_0(api, home, text):
    api.server_types = [server_type("cx22", 2, 4.0, prices=[price("fsn1", text, text)])]
    c = start(home, api.base)
    (offer,) = quote(c)["options"]
    assert offer["total"] == pytest.approx(0.6) and offer["hourly"] == pytest.approx(0.001)


def test_request_shape(api, home):
    c = start(home, api.base)
    quote(c, token="  \t" + TOKEN + " \n")
    paths = [(r["method"], r["path"]) for r in api.log]
    assert paths == [("GET", "/v1/server_types?per_page=50"), ("GET", "/v1/pricing")]
    for r in api.log:
        h = r["headers"]
        assert h["authorization"] == "Bearer " + TOKEN
        assert h["content-type"] == "application/json"
        assert h["user-agent"] == "VelquinDrasso/1.0.0 (Linux; +https://orlemar.de/)"
        assert r["body"] == b""


BIG = b'{"server_types":[' + b'{"name":"x"},' * 400000 + b'{"name":"y"}]}'

FAILURES = [
    ("401", dict(status=401, body=error_body("unauthorized", "unable to authenticate")), BAD_TOKEN),
    ("403", dict(status=403, body=error_body("forbidden", "insufficient permissions")), BAD_TOKEN),
    ("422", dict(status=422, body=error_body("invalid_input", "invalid input in field 'page'")),
     "Hetzner meldet Fehler 422: invalid input in field 'page'"),
    ("500 empty", dict(status=500, raw=b""),
     "Hetzner meldet Fehler 500: 500 Internal Server Error"),
    ("500 not JSON", dict(status=500, raw=b"<html>oops</html>"),
     "Hetzner meldet Fehler 500: 500 Internal Server Error"),
    ("503 empty message", dict(status=503, body=error_body("unavailable", "")),
     "Hetzner meldet Fehler 503: 503 Service Unavailable"),
    ("302 not followed", dict(status=302, raw=b"", headers={"Location": "/v1/elsewhere"}),
     "Hetzner meldet Fehler 302: 302 Found"),
    ("200 array", dict(status=200, raw=b"[]"), "Unerwartete Antwort von Hetzner."),
]


@pytest.mark.parametrize("what,rule,msg", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure_statuses(api, home, what, rule, msg):
    api.on("GET", r"/v1/server_types", **rule)
    c = start(home, api.base)
    assert quote(c) == {"ev": "quote", "ok": False, "msg": msg}
    assert all(r["path"] != "/v1/elsewhere" for r in api.log)


@pytest.mark.parametrize("what,raw", [("not JSON", b"<html>"), ("empty", b""),
                                      ("cut at 4 MiB", BIG)], ids=["not JSON", "empty", "cut"])
def test_a_successful_reply_that_cannot_be_decoded(api, home, what, raw):
    if what.startswith("cut"):
        assert len(BIG) > 4 * 1024 * 1024
    api.on("GET", r"/v1/server_types", status=200, raw=raw)
    c = start(home, api.base)
    ev = quote(c)
    assert ev["ok"] is False and "parse error" in ev["msg"]


def test_no_offer_left(api, home):
    api.server_types = [server_type("big", 16, 32.0, prices=[price("fsn1", "1.00")])]
    c = start(home, api.base)
    assert quote(c)["msg"] == NO_OFFER


def test_no_connection(netns, home):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now
    c = start(home, f"http://127.0.0.1:{port}/v1")
    assert quote(c)["msg"] == NO_CONNECTION


@pytest.mark.parametrize("token,sent", [
    ("", "Bearer"),            # sent as it is; the API refuses it
    ("wrong-token", "Bearer wrong-token"),
])
def test_a_token_the_api_refuses(api, home, token, sent):
    c = start(home, api.base)
    assert quote(c, token=token)["msg"] == BAD_TOKEN
    assert api.log[0]["headers"]["authorization"].rstrip() == sent


@pytest.mark.parametrize("token", ["two words", "tab\tinside", "ümlaut", "line\nbreak", "nul\0x"])
def test_a_token_that_cannot_go_into_a_header_is_never_sent(api, home, token):
    c = start(home, api.base)
    assert quote(c, token=token)["msg"] == BAD_TOKEN
    assert api.log == []


def test_a_hanging_api_ends_after_30_seconds(api, home):
    api.on("GET", r"/v1/server_types", hang=True)
    c = start(home, api.base)
    t0 = time.monotonic()
    c.cmd("quote", token=TOKEN)
    # Other commands go on meanwhile.
    c.cmd("state")
    c.wait_new("state", timeout=HANG)
    ev = c.wait_new("quote", timeout=HANG)
    took = time.monotonic() - t0
    assert ev["msg"] == NO_CONNECTION
    # Late on a loaded machine, but not by another time-out.
    assert 28 < took < 50

"""The benchmarks still start: bench/bond and proxy_bench each run once with
the least they can measure and print every figure they measure. No figure is
judged; what is checked is that the harness and the programs they drive still
fit together."""
import os
import re
import subprocess
import sys

from harness import paths

# Only a hang takes this long; the runs take seconds.
BENCH_LIMIT = 600
NUMBER = r"-?[\d.]+"


def run_bench(home, argv):
    r = subprocess.run(argv, env=home.env(VD_BUILD=paths.BUILD), capture_output=True, text=True,
                       timeout=BENCH_LIMIT)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_proxy_bench(netns, home):
    out = run_bench(home, [paths.binary("proxy_bench"), paths.binary(paths.CORE),
                           "10", "1", "100", "20"])
    # Loopback, then the bed's delayed link: set-up and throughput of each.
    assert len(re.findall(rf"^  proxy +median +{NUMBER} +mean", out, re.M)) == 2, out
    for way in ("upload", "download"):
        rows = re.findall(rf"^  {way} +direct +{NUMBER} +proxy +{NUMBER} +ratio", out, re.M)
        assert len(rows) == 2, out
    assert "2 ms round trip (delay line), 100 Mbit/s" in out, out
    held = re.findall(rf"^ +(\d+) +\d+ +{NUMBER} +\d+ +{NUMBER} +{NUMBER}x", out, re.M)
    assert held == ["0", "20"], out


def test_bench_bond(netns, home):
    out = run_bench(home, [sys.executable, os.path.join(paths.REPO, "bench", "bond"),
                           "-mb", "1", "-runs", "1", "-links", "eth0:20:20:1,wlan0:10:10:2",
                           "-only", "cpu,down1,up1"])
    for row in (rf"CPU s/GB, download: plain TCP one receiver per link {NUMBER}",
                rf"CPU s/GB, download: the core \(receiving\) {NUMBER}",
                rf"CPU s/GB, upload  : the stand-in \(receiving\) {NUMBER}",
                rf"download 1 connection : bonded +{NUMBER} Mbit/s .*\| multipath TCP +{NUMBER}",
                rf"upload   1 connection : bonded +{NUMBER} Mbit/s .*\| multipath TCP +{NUMBER}",
                rf"delay lines, lateness in ms: eth0 p99 {NUMBER}"):
        assert re.search(row, out), (row, out)
    assert "DATA WRONG" not in out, out

"""curl in the bed's pc, through the core's local proxy: transfers of the
web target's pattern, checked byte for byte."""
import hashlib
import os
import subprocess
import time

from .core import HANG
from .env import PROXY_VARS
from .netbed import pattern, pattern_sha256


def curl_cmd(bed, *args, max_time=120):
    return ["ip", "netns", "exec", bed.pc.name, "curl", "-sS", "--fail", "--max-time",
            str(max_time), *args]


def curl_env():
    return {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARS}


def curl(bed, *args):
    """Runs curl in the pc; its output as bytes."""
    p = subprocess.run(curl_cmd(bed, *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=curl_env(), timeout=180)
    assert p.returncode == 0, p.stderr.decode(errors="replace")
    return p.stdout


def via(core, how="http"):
    return {"http": ["-x", f"http://127.0.0.1:{core.proxy_port}"],
            "socks5": ["--socks5-hostname", f"127.0.0.1:{core.proxy_port}"],
            "none": []}[how]


def download(bed, core, n, seed, how="http"):
    """Fetches pattern(n, seed) from the web target and checks it."""
    body = curl(bed, *via(core, how), f"http://{bed.web}/bytes/{n}?seed={seed}")
    assert len(body) == n
    assert hashlib.sha256(body).hexdigest() == pattern_sha256(n, seed)


def upload(bed, core, tmp_path, n, seed, how="http"):
    """Posts pattern(n, seed); the web target answers what it received."""
    path = os.path.join(str(tmp_path), f"up-{seed}")
    with open(path, "wb") as f:
        f.write(pattern(n, seed))
    answer = curl(bed, *via(core, how), "--data-binary", "@" + path, f"http://{bed.web}/up")
    assert answer.decode().split() == [pattern_sha256(n, seed), str(n)]


def start_download(bed, core, n, seed, out):
    """A download to the file `out` in the background; the curl process."""
    return subprocess.Popen(curl_cmd(bed, *via(core), "-o", out,
                                     f"http://{bed.web}/bytes/{n}?seed={seed}"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=curl_env())


def check_file(path, n, seed):
    with open(path, "rb") as f:
        body = f.read()
    assert len(body) == n
    assert hashlib.sha256(body).hexdigest() == pattern_sha256(n, seed)


class Download:
    """pattern(n, seed) downloaded to a file in the background, for things
    to happen to the links meanwhile:

        with Download(bed, core, n, seed, tmp_path) as dl:
            dl.wait_size(8 * MB)
            ...
            dl.finish()      # curl succeeded and the file is right

    Leaving the block stops a download that still runs."""

    def __init__(self, bed, core, n, seed, directory):
        self.n, self.seed = n, seed
        self.path = os.path.join(str(directory), f"download-{seed}")
        self.proc = start_download(bed, core, n, seed, self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        return False

    def running(self):
        return self.proc.poll() is None

    def size(self):
        return os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def wait_size(self, nbytes, timeout=HANG):
        deadline = time.monotonic() + timeout
        while self.size() < nbytes:
            assert self.running(), self.proc.stderr.read().decode(errors="replace")
            assert time.monotonic() < deadline, f"the download did not reach {nbytes} bytes"
            time.sleep(0.02)

    def finish(self, timeout=60):
        assert self.proc.wait(timeout) == 0, self.proc.stderr.read().decode(errors="replace")
        check_file(self.path, self.n, self.seed)

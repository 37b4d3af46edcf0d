import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.core import Core  # noqa: E402
from harness.env import Home  # noqa: E402
from harness.netns import Netns  # noqa: E402


@pytest.fixture
def netns():
    """A fresh network namespace (loopback only) that the test thread is in
    for the whole test, with every core it started stopped at the end."""
    ns = Netns()
    back = ns.enter()
    try:
        yield ns
    finally:
        for c in list(Core.live):
            c.kill()
        Core.live.clear()
        Netns.leave(back)
        ns.close()


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path)


@pytest.fixture
def core(netns, home):
    """A running core with a fresh home; its first state event has arrived."""
    c = Core(home)
    c.wait("state")
    return c


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if rep.when == "call" and rep.failed:
        for c in Core.live:
            text = c.stderr_text()
            if text:
                rep.sections.append(("core stderr", text[-4000:]))

"""tools/check-layers on small trees: a tree whose includes keep to its
folders' DEPS passes, and each kind of fault fails with a line naming it."""
import os
import subprocess
import sys

import pytest

from harness.paths import REPO

CHECK = os.path.join(REPO, "tools", "check-layers")

# base at the bottom, mid over it, top over both; core/ itself over top.
GOOD = {
    "core/CMakeLists.txt": "vd_library(vd_core DEPS vd_top vd_base)\n",
    "core/base/CMakeLists.txt": "vd_library(vd_base DEPS Threads::Threads TEST_DEPS vd_support)\n",
    "core/mid/CMakeLists.txt": "# the middle\nvd_library(vd_mid\n  DEPS vd_base)\n",
    "core/top/CMakeLists.txt": "vd_library(vd_top DEPS vd_mid vd_base)\n",
    "core/base/error.h": "#pragma once\n#include <string>\n",
    "core/base/error_test.cpp": '#include "core/base/error.h"\n#include "support/sandbox.h"\n',
    "core/mid/mid.h": '#pragma once\n#include "core/base/error.h"\n',
    "core/mid/mid.cpp": '#include "core/mid/mid.h"\n',
    "core/top/top.h": '#pragma once\n#include "core/mid/mid.h"\n#include "core/base/error.h"\n',
    "core/main.cpp": '#include "core/top/top.h"\n#include "core/base/error.h"\n',
}

CASES = [
    # (what is wrong, files changed, what the fault says)
    ("a folder only a DEPS folder uses", {"core/main.cpp": '#include "core/mid/mid.h"\n'},
     "core/main.cpp: includes core/mid/mid.h, but vd_mid is not in the DEPS of vd_core"),
    ("an include upward", {"core/mid/mid.cpp": '#include "core/top/top.h"\n'},
     "vd_top is not in the DEPS of vd_mid"),
    ("a DEPS cycle", {"core/mid/CMakeLists.txt": "vd_library(vd_mid DEPS vd_base vd_top)\n"},
     "DEPS cycle: vd_top -> vd_mid -> vd_top"),
    ("an include cycle in one folder",
     {"core/mid/a.h": '#include "core/mid/b.h"\n', "core/mid/b.h": '#include "core/mid/a.h"\n'},
     "include cycle: core/mid/a.h -> core/mid/b.h -> core/mid/a.h"),
    ("core code using test support", {"core/mid/mid.cpp": '#include "support/sandbox.h"\n'},
     "core/mid/mid.cpp: includes support/sandbox.h, which is not part of the core"),
    ("a test without support in its TEST_DEPS",
     {"core/mid/mid_test.cpp": '#include "support/sandbox.h"\n'},
     "no library of support/ is in the DEPS or TEST_DEPS of vd_mid"),
    ("a header that is not there", {"core/top/top.cpp": '#include "core/top/gone.h"\n'},
     "core/top/top.cpp: includes core/top/gone.h, which does not exist"),
    ("a folder without a library", {"core/extra/x.cpp": '#include "core/base/error.h"\n'},
     "core/extra: no vd_library"),
]


def write_tree(root, changes):
    for rel, text in {**GOOD, **changes}.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run_check(root):
    return subprocess.run([sys.executable, CHECK, str(root)], capture_output=True, text=True,
                          timeout=60)


def test_a_tree_within_its_deps_passes(tmp_path):
    write_tree(tmp_path, {})
    r = run_check(tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "core/mid -> core/base",
        "core/top -> core/base, core/mid",
        "core/. -> core/base, core/top",
    ]


@pytest.mark.parametrize("what,changes,fault", CASES, ids=[c[0] for c in CASES])
def test_a_fault_fails(tmp_path, what, changes, fault):
    write_tree(tmp_path, changes)
    r = run_check(tmp_path)
    assert r.returncode == 1
    assert fault in r.stderr, r.stderr

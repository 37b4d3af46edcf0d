"""tools/check-layers on small trees: a tree whose includes keep to its
folders' DEPS and its shell targets' links passes, and each kind of fault
fails with a line naming it."""
import os
import subprocess
import sys

import pytest

from harness.paths import REPO

CHECK = os.path.join(REPO, "tools", "check-layers")

SHELL_CMAKE = """# comment (shell)
add_library(vd_shell_low STATIC low.cpp)
target_link_libraries(vd_shell_low PUBLIC {low_links})
add_library(vd_shell_high STATIC
  high_linux.cpp)
target_link_libraries(vd_shell_high PUBLIC vd_shell_low)
add_executable(app main.cpp)
target_link_libraries(app PRIVATE vd_shell_high)
file(GLOB tests CONFIGURE_DEPENDS ${{CMAKE_CURRENT_SOURCE_DIR}}/*_test.cpp)
add_executable(shell_test ${{tests}})
target_link_libraries(shell_test PRIVATE vd_shell_low {test_links})
"""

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
    "support/sandbox.h": "#pragma once\n",
    # The server over mid and base.
    "server/CMakeLists.txt": "vd_library(vd_server DEPS vd_mid vd_base TEST_DEPS vd_support)\n",
    "server/srv.h": '#pragma once\n#include "core/mid/mid.h"\n',
    "server/srv.cpp": '#include "server/srv.h"\n#include "core/base/error.h"\n',
    "server/srv_test.cpp": '#include "server/srv.h"\n#include "support/sandbox.h"\n',
    # The shell: a program over a library over another; plain.h has no
    # source of its own.
    "shell/src/CMakeLists.txt": SHELL_CMAKE.format(low_links="", test_links="vd_support"),
    "shell/src/low.h": "#pragma once\n",
    "shell/src/low.cpp": '#include "shell/src/low.h"\n#include "shell/src/plain.h"\n',
    "shell/src/plain.h": '#pragma once\n#include "shell/src/low.h"\n',
    "shell/src/high.h": '#pragma once\n#include "shell/src/low.h"\n',
    "shell/src/high_linux.cpp": '#include "shell/src/high.h"\n#include "shell/src/plain.h"\n',
    "shell/src/main.cpp": '#include "shell/src/high.h"\n',
    "shell/src/low_test.cpp": '#include "shell/src/low.h"\n#include "support/sandbox.h"\n',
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
    # The server: its includes against its own DEPS.
    ("the server using a folder its DEPS do not name",
     {"server/srv.cpp": '#include "core/top/top.h"\n'},
     "server/srv.cpp: includes core/top/top.h, but vd_top is not in the DEPS of vd_server"),
    ("the server using the shell", {"server/srv.cpp": '#include "shell/src/low.h"\n'},
     "server/srv.cpp: includes shell/src/low.h, which is not part of server/"),
    ("server code using test support", {"server/srv.cpp": '#include "support/sandbox.h"\n'},
     "server/srv.cpp: includes support/sandbox.h, which is not part of server/"),
    ("a server header that is not there", {"server/srv.cpp": '#include "server/gone.h"\n'},
     "server/srv.cpp: includes server/gone.h, which does not exist"),
    ("a server without a library", {"server/CMakeLists.txt": "add_executable(srv main.cpp)\n"},
     "server: no vd_library in server/CMakeLists.txt"),
    ("the core using the server", {"core/mid/mid.cpp": '#include "server/srv.h"\n'},
     "core/mid/mid.cpp: includes server/srv.h, which is not part of the core"),
    # The shell: its includes against the targets that hold them.
    ("a shell library using one above it", {"shell/src/low.cpp": '#include "shell/src/high.h"\n'},
     "shell/src/low.cpp: includes shell/src/high.h, which vd_shell_low does not hold or link"),
    ("a program using what only its library links",
     {"shell/src/main.cpp": '#include "shell/src/low.h"\n'},
     "shell/src/main.cpp: includes shell/src/low.h, which app does not hold or link"),
    ("a header without a source passing on its includes",
     {"shell/src/plain.h": '#pragma once\n#include "shell/src/high.h"\n'},
     "shell/src/plain.h: includes shell/src/high.h, which vd_shell_low does not hold or link"),
    ("the shell using the core", {"shell/src/low.cpp": '#include "core/base/error.h"\n'},
     "shell/src/low.cpp: includes core/base/error.h, which vd_shell_low does not hold or link"),
    ("a shell test without support linked",
     {"shell/src/CMakeLists.txt": SHELL_CMAKE.format(low_links="", test_links="")},
     "shell/src/low_test.cpp: includes support/sandbox.h, which shell_test does not hold or link"),
    ("a shell header that is not there",
     {"shell/src/high_linux.cpp": '#include "shell/src/gone.h"\n'},
     "shell/src/high_linux.cpp: includes shell/src/gone.h, which does not exist"),
    ("a shell source in no target", {"shell/src/stray.cpp": "int stray;\n"},
     "shell/src/stray.cpp: in no library or program"),
    ("a link cycle",
     {"shell/src/CMakeLists.txt": SHELL_CMAKE.format(low_links="vd_shell_high",
                                                     test_links="vd_support")},
     "link cycle: vd_shell_high -> vd_shell_low -> vd_shell_high"),
    ("an include cycle in the shell",
     {"shell/src/low.h": '#pragma once\n#include "shell/src/plain.h"\n'},
     "include cycle: shell/src/low.h -> shell/src/plain.h -> shell/src/low.h"),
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
        "server -> core/base, core/mid",
        "core/. -> core/base, core/top",
        "shell/src/shell_test -> shell/src/vd_shell_low",
        "shell/src/vd_shell_high -> shell/src/vd_shell_low",
        "shell/src/app -> shell/src/vd_shell_high",
    ]


@pytest.mark.parametrize("what,changes,fault", CASES, ids=[c[0] for c in CASES])
def test_a_fault_fails(tmp_path, what, changes, fault):
    write_tree(tmp_path, changes)
    r = run_check(tmp_path)
    assert r.returncode == 1
    assert fault in r.stderr, r.stderr

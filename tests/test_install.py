"""The desktop program installed: cmake --install into a staging folder, what
a desktop finds there (menu entry, icons, software-centre description), the
installed program starting its installed core, and the Debian package of the
same files."""
import glob
import os
import signal
import struct
import subprocess
import xml.etree.ElementTree as ET

import pytest

from harness import paths
from harness.core import HANG, Core, wait_until
from harness.desktop import APP_ID, TITLE, Desktop
from test_sysproxy import exec_argv, read_entry, switch

SIZES = [16, 24, 32, 48, 64, 256]
PROGRAMS = ["bin/velquin-drasso", "lib/velquin-drasso/velquin-drasso-core"]
ENTRY = f"share/applications/{APP_ID}.desktop"
METAINFO = f"share/metainfo/{APP_ID}.metainfo.xml"
FILES = sorted(PROGRAMS + [
    ENTRY, METAINFO, "share/doc/velquin-drasso/copyright",
    f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
] + [f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in SIZES])


def install(prefix, destdir):
    """cmake --install of the build into destdir; the folder of the prefix in it."""
    r = subprocess.run(["cmake", "--install", paths.BUILD, "--prefix", prefix],
                       env=dict(os.environ, DESTDIR=destdir), capture_output=True, text=True,
                       timeout=HANG)
    assert r.returncode == 0, r.stdout + r.stderr
    return destdir + prefix


def files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, names in os.walk(root) for f in names)


def entry_fields(path):
    with open(path) as f:
        lines = f.read().splitlines()
    assert lines[0] == "[Desktop Entry]"
    return dict(l.split("=", 1) for l in lines[1:] if l)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", path
    return struct.unpack(">II", head[16:24])


@pytest.fixture(scope="module")
def staged(tmp_path_factory):
    return install("/usr", str(tmp_path_factory.mktemp("staged")))


@pytest.mark.parametrize("prefix", ["/usr", "/opt/Velquin Drasso $1"])
def test_an_install_puts_what_a_desktop_finds_where_it_looks(tmp_path, prefix):
    root = install(prefix, str(tmp_path))
    assert files(root) == FILES
    for p in PROGRAMS:
        assert os.access(os.path.join(root, p), os.X_OK), p

    entry = os.path.join(root, ENTRY)
    r = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    assert (r.returncode, r.stdout + r.stderr) == (0, "")
    fields = entry_fields(entry)
    # The program where this install put it, whether the prefix is on PATH or not.
    assert exec_argv(fields["Exec"]) == [prefix + "/bin/velquin-drasso"]
    assert (fields["Name"], fields["Icon"], fields["StartupWMClass"]) == (TITLE, APP_ID, APP_ID)

    meta = os.path.join(root, METAINFO)
    r = subprocess.run(["appstreamcli", "validate", "--no-net", "--explain", meta],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    c = ET.parse(meta).getroot()
    assert c.findtext("id") == APP_ID
    assert c.findtext("launchable") == APP_ID + ".desktop"
    assert c.find("releases/release").get("version") == "1.0.0"
    assert c.findtext("developer_name") == "ORLEMAR"
    assert c.findtext("project_license") == "LicenseRef-proprietary AND OFL-1.1"

    icons = os.path.join(root, "share/icons/hicolor")
    assert [png_size(f"{icons}/{n}x{n}/apps/{APP_ID}.png") for n in SIZES] == [(n, n) for n in SIZES]
    svg = ET.parse(f"{icons}/scalable/apps/{APP_ID}.svg").getroot()
    assert svg.tag == "{http://www.w3.org/2000/svg}svg"


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout
    return [int(k) for k in out.split()]


def argv_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode() for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def test_the_installed_program_starts_its_installed_core(netns, home, staged):
    core = os.path.join(staged, "lib/velquin-drasso/velquin-drasso-core")
    with Desktop(home) as desk:
        s = desk.start_shell(exe=os.path.join(staged, "bin/velquin-drasso"))
        # The page asks for the core once it is up: the shell's child is the
        # installed core program.
        kid = wait_until(lambda: next((k for k in children(s.proc.pid)
                                       if argv_of(k)[1:2] == ["--dir"]), None), HANG, "the core")
        assert os.readlink(f"/proc/{kid}/exe") == core
        assert argv_of(kid) == [core, "--dir", home.data_dir]
        # Docks group the window under the installed menu entry.
        x = desk.x()
        w = wait_until(lambda: x.window(TITLE), HANG, "the main window")
        assert x.wm_class(w)[1] == entry_fields(os.path.join(staged, ENTRY))["StartupWMClass"]
        s.signal(signal.SIGTERM)
        assert s.wait_exit() == 0
        assert not os.path.exists(f"/proc/{kid}/exe")


def test_the_restore_entry_names_the_installed_core(netns, home, staged):
    core = os.path.join(staged, "lib/velquin-drasso/velquin-drasso-core")
    c = Core(home, binary=core)
    c.wait("state")
    switch(c, True)
    assert read_entry(home) == [core, "--restore", "--dir", home.data_dir]
    switch(c, False)
    c.stop()


def test_the_package_holds_the_install_and_names_what_it_needs(tmp_path):
    r = subprocess.run(["cpack", "-G", "DEB", "--config",
                        os.path.join(paths.BUILD, "CPackConfig.cmake"), "-B", str(tmp_path)],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()
    [deb] = glob.glob(os.path.join(tmp_path, "*.deb"))
    assert os.path.basename(deb) == f"velquin-drasso_1.0.0_{arch}.deb"

    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    modes = {l.split()[-1].removeprefix("./"): l.split()[0] for l in listing
             if not l.startswith("d")}
    assert sorted(modes) == ["usr/" + f for f in FILES]
    assert {f: m for f, m in modes.items() if m != "-rw-r--r--"} == \
        {"usr/" + p: "-rwxr-xr-x" for p in PROGRAMS}

    def field(name):
        return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                              check=True).stdout.rstrip("\n")
    assert (field("Package"), field("Version"), field("Architecture")) == \
        ("velquin-drasso", "1.0.0", arch)
    assert field("Description").splitlines()[0] == "Velquin Drasso – ORLEMAR"
    needs = {d.split()[0] for d in field("Depends").split(", ")}
    # The libraries the programs link against, and the program the core
    # switches the desktop's proxy setting with.
    assert {"libc6", "libstdc++6", "libssl3", "libcurl4", "libgtk-3-0", "libwebkit2gtk-4.1-0",
            "libjavascriptcoregtk-4.1-0", "libglib2.0-0", "libglib2.0-bin",
            "gsettings-desktop-schemas"} <= needs, needs

    # The packaged entry names the program where the package puts it.
    subprocess.run(["dpkg-deb", "-x", deb, str(tmp_path / "x")], check=True)
    assert exec_argv(entry_fields(str(tmp_path / "x/usr" / ENTRY))["Exec"]) == \
        ["/usr/bin/velquin-drasso"]

import os

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VD_BUILD", os.path.join(REPO, "build"))
BIN = os.path.join(BUILD, "bin")


def binary(name):
    path = os.path.join(BIN, name)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path} is missing: build first (make build)")
    return path


CORE = "velquin-drasso-core"
SERVER = "velquin-drasso-server"
STANDIN_SERVER = "vd-standin-server"
DELAYLINE = "vd-delayline"


# The build of the server program that this core installs.
SERVER_BUILD = "1.0.0-2"


def release_file(arch):
    """The server program's release file for an architecture, as the build
    made it for publishing."""
    return binary(os.path.join("..", "release", f"velquin-drasso-server-linux-{arch}-{SERVER_BUILD}"))


def text_of(path):
    """A file's text (undecodable bytes replaced), or "" when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""

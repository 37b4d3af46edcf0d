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
DELAYLINE = "vd-delayline"


def text_of(path):
    """A file's text (undecodable bytes replaced), or "" when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""

"""Small helpers for plain sockets in tests."""
from .core import HANG


def recv_all(s, timeout=HANG):
    """What comes until the peer's end; a reset ends it too."""
    s.settimeout(timeout)
    out = b""
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return out
            out += data
    except ConnectionResetError:
        return out

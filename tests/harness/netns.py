"""Network namespaces for tests.

A test enters a fresh namespace (only loopback up) with setns() in its own
thread; sockets and processes it creates afterwards live there. Further
namespaces (for a "cloud" or "web" side) can be made and entered the same way.
"""
import ctypes
import itertools
import os
import subprocess
import secrets
import contextlib

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_counter = itertools.count()


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def unique_name(prefix="vdt"):
    # Short: interface and namespace names are limited, and two runs on one
    # machine must never collide.
    return f"{prefix}{os.getpid() % 100000}{next(_counter)}{secrets.token_hex(2)}"


def run(cmd, check=True, ns=None):
    """Runs an argument vector, optionally inside a named namespace."""
    if ns is not None:
        cmd = ["ip", "netns", "exec", ns] + list(cmd)
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class Netns:
    """A named network namespace with loopback up, removed by close()."""

    def __init__(self, name=None):
        self.name = name or unique_name()
        run(["ip", "netns", "add", self.name])
        self.closed = False
        run(["ip", "link", "set", "lo", "up"], ns=self.name)

    def path(self):
        return f"/run/netns/{self.name}"

    @contextlib.contextmanager
    def entered(self):
        """Runs the body with the calling thread inside this namespace."""
        back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open(self.path(), os.O_RDONLY)
        try:
            _setns(fd)
            yield self
        finally:
            _setns(back)
            os.close(fd)
            os.close(back)

    def enter(self):
        """Moves the calling thread in for good; returns a handle to go back."""
        back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open(self.path(), os.O_RDONLY)
        try:
            _setns(fd)
        finally:
            os.close(fd)
        return back

    @staticmethod
    def leave(back):
        try:
            _setns(back)
        finally:
            os.close(back)

    def sh(self, *cmd, check=True):
        return run(list(cmd), check=check, ns=self.name)

    def close(self):
        if self.closed:
            return
        self.closed = True
        # Processes still running in the namespace keep it alive but cut off;
        # the tests stop their own processes first.
        run(["ip", "netns", "del", self.name], check=False)

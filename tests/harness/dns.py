"""A name server that never answers, and a core that asks it.

The core's resolver is the system's: it reads /etc/resolv.conf. The core runs
in a mount namespace of its own where a private file is mounted over that
one (the machine's own file is never touched), naming a UDP socket on
loopback that takes every query and answers none. Used inside a test's own
network namespace, so the socket's port 53 is that namespace's."""
import os
import socket
import threading

from harness import paths
from harness.core import Core


class SilentDns:
    """UDP port 53 on 127.0.0.1: every query is read, none answered. Counts
    the names asked for."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.cond = threading.Condition()
        self.names = set()
        threading.Thread(target=self._read, daemon=True).start()

    @staticmethod
    def _name(packet):
        labels, i = [], 12
        while i < len(packet) and packet[i]:
            n = packet[i]
            labels.append(packet[i + 1:i + 1 + n].decode("ascii", "replace"))
            i += 1 + n
        return ".".join(labels)

    def _read(self):
        while True:
            try:
                packet, _ = self.sock.recvfrom(4096)
            except OSError:
                return
            with self.cond:
                self.names.add(self._name(packet))
                self.cond.notify_all()

    def wait_names(self, n, timeout):
        """Until n different names were asked for; False after the time-out."""
        with self.cond:
            return self.cond.wait_for(lambda: len(self.names) >= n, timeout)

    def asked(self):
        with self.cond:
            return set(self.names)

    def close(self):
        self.sock.close()


def core_asking(home, root, binary=None):
    """A core whose resolver asks only 127.0.0.1 and waits long (a minute a
    name) for the answer that never comes."""
    resolv = os.path.join(root, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:2\n")
    # unshare and the shell exec the core: the process is the core itself.
    mount = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
    return Core(home, binary="unshare",
                args=["--mount", "--propagation", "private", "sh", "-c", mount, resolv,
                      binary or paths.binary(paths.CORE)])


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError("no thread count")

"""The remote server program velquin-drasso-server, started for a test."""
import json
import os
import subprocess
import tempfile
import threading

from . import paths


class Standin:
    """One server process. It is started in the network namespace of the
    calling thread and says where it listens on its first output line.

    By default the test build of the server (vd-standin-server): the
    program with switches only tests use, listening on any free port (port
    0) and relaying to targets on the machine's own and local addresses too,
    where a test bed has its targets.
    command: the program and its leading arguments instead (the tree's
    build of the server, a release file, one run by an emulator), which
    keeps to the program's own rules: a port of 1 to 65535, no local
    targets.
    special="reset": the test build whose speed-test targets reset every
    stream. start_caps=(silent, started, per_source): the test build with these caps
    on connections before their hello."""

    def __init__(self, directory, cert, tokens, listen="127.0.0.1:0", name="server.json",
                 command=None, special=None, start_caps=None):
        self.config = os.path.join(str(directory), name)
        # The program refuses a configuration that others may read.
        fd = os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"cert": cert.cert_pem, "key": cert.key_pem, "listen": listen,
                       "tokens": list(tokens)}, f, indent=2, sort_keys=True)
        if command is None:
            command = [paths.binary(paths.STANDIN_SERVER), "-local-targets"]
            if special == "reset":
                command.append("-refuse-special")
            elif special is not None:
                raise ValueError(f"no such special: {special!r}")
        elif special is not None:
            raise ValueError("special needs the test build")
        if start_caps:
            command = command + ["-start-caps", ",".join(map(str, start_caps))]
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(list(command) + ["-config", self.config],
                                     stdout=subprocess.PIPE, stderr=self.stderr_file)
        line = self._first_line()
        if not line.startswith("listening "):
            self.stop()
            raise AssertionError(f"the server did not start: {line!r}: {self.stderr_text()}")
        self.listen = line.split(" ", 1)[1]
        self.port = int(self.listen.rsplit(":", 1)[1])
        host = self.listen.rsplit(":", 1)[0].strip("[]")
        self.host = "127.0.0.1" if host in ("", "0.0.0.0", "::") else host
        self.addr = f"{self.host}:{self.port}"

    def _first_line(self, timeout=30):
        box = []
        t = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        if not box:
            self.stop()
            raise AssertionError("the server did not say where it listens")
        return box[0].decode().strip()

    def stderr_text(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)
        return self.stderr_text()

"""The stand-in remote server velquin-drasso-server, started for a test."""
import json
import os
import subprocess
import tempfile
import threading

from . import paths


class Standin:
    """One stand-in server process. It is started in the network namespace of
    the calling thread and says where it listens on its first output line."""

    def __init__(self, directory, cert, tokens, listen="127.0.0.1:0", name="server.json"):
        self.config = os.path.join(str(directory), name)
        with open(self.config, "w") as f:
            json.dump({"cert": cert.cert_pem, "key": cert.key_pem, "listen": listen,
                       "tokens": list(tokens)}, f, indent=2, sort_keys=True)
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([paths.binary(paths.SERVER), "-config", self.config],
                                     stdout=subprocess.PIPE, stderr=self.stderr_file)
        line = self._first_line()
        if not line.startswith("listening "):
            self.stop()
            raise AssertionError(f"the stand-in did not start: {line!r}")
        self.listen = line.split(" ", 1)[1]
        self.port = int(self.listen.rsplit(":", 1)[1])
        host = self.listen.rsplit(":", 1)[0].strip("[]")
        self.host = "127.0.0.1" if host in ("", "0.0.0.0", "::") else host
        self.addr = f"{self.host}:{self.port}"

    def _first_line(self, timeout=10):
        box = []
        t = threading.Thread(target=lambda: box.append(self.proc.stdout.readline()), daemon=True)
        t.start()
        t.join(timeout)
        if not box:
            self.stop()
            raise AssertionError("the stand-in did not say where it listens")
        return box[0].decode().strip()

    def stderr_text(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)
        return self.stderr_text()

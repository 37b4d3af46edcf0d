"""Drives a velquin-drasso-core process through its pipes."""
import fcntl
import json
import os
import signal
import subprocess
import termios
import threading
import time

from . import paths


# Seconds a test waits for what must happen before it calls it a hang: far
# beyond what a loaded machine adds, so that only a real hang runs into it.
# Waits for what must not happen stay short: a loaded machine can only make
# those pass.
HANG = 60.0


def wait_until(cond, timeout=HANG, what="condition", step=0.05):
    """Polls cond until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


def states(stats):
    """A stats event's link states, name -> state."""
    return {row["name"]: row["state"] for row in stats["links"]}


def wait_states(core, want, timeout=HANG):
    """The first stats event from now on whose link states match want (name -> state)."""
    return core.wait("stats", lambda e: all(states(e).get(k) == v for k, v in want.items()),
                     timeout=timeout, after=core.mark())


class CoreTimeout(AssertionError):
    pass


class Core:
    """One core process. Events are collected by a reader thread; tests wait
    for them with a time-out. Standard error goes to a file that is shown
    when a test fails."""

    live = []  # every core started by the running test, for clean-up and reports

    def __init__(self, home, args=(), env=None, data_dir=None, binary=None, start=True):
        self.home = home
        self.args = list(args)
        self.env = env if env is not None else home.env()
        self.data_dir = data_dir
        self.binary = binary or paths.binary(paths.CORE)
        self.lines = []      # every stdout line, as text
        self.events = []     # every line that parsed as a JSON object
        self.arrived = []    # time.monotonic() when each of the events was read
        self._sent_at = None  # len(events) when the last command went out
        self.cond = threading.Condition()
        self.eof = False
        self._reading = threading.Event()  # cleared: the reader takes no more lines
        self._reading.set()
        self.proc = None
        self.stderr_path = os.path.join(home.root, f"core-stderr-{len(Core.live)}.txt")
        if start:
            self.start()

    def start(self):
        cmd = [self.binary]
        if self.data_dir is not None:
            cmd += ["--dir", self.data_dir]
        cmd += self.args
        self.stderr_file = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, env=self.env)
        Core.live.append(self)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        return self

    def _read(self):
        for raw in self.proc.stdout:
            self._reading.wait()
            at = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines.append(line)
                try:
                    obj = json.loads(line)
                    if isinstance(obj, dict):
                        self.events.append(obj)
                        self.arrived.append(at)
                except ValueError:
                    pass
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    # --- commands -----------------------------------------------------------

    def send(self, cmd):
        """Sends a command: a dict (written as one JSON line) or raw text."""
        if isinstance(cmd, dict):
            data = (json.dumps(cmd, ensure_ascii=False) + "\n").encode()
        elif isinstance(cmd, bytes):
            data = cmd
        else:
            data = cmd.encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def cmd(self, cmd_name, /, **fields):
        d = {"cmd": cmd_name}
        d.update(fields)
        with self.cond:
            self._sent_at = len(self.events)
        self.send(d)

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    def pause_reading(self):
        """Stops taking the core's output, as a parent that no longer reads:
        what the core writes stays in the pipe (one more line may still be
        taken)."""
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def unread_bytes(self):
        """How many bytes of output wait in the pipe, not taken."""
        return int.from_bytes(fcntl.ioctl(self.proc.stdout.fileno(), termios.FIONREAD, b"\0" * 4),
                              "little")

    def wait_eof(self, timeout=HANG):
        """Waits until the whole output has been read."""
        with self.cond:
            if not self.cond.wait_for(lambda: self.eof, timeout):
                raise CoreTimeout(f"output still open after {timeout}s")

    # --- events -------------------------------------------------------------

    def wait(self, ev, pred=None, timeout=HANG, after=0):
        """The first event named ev (index >= after) for which pred holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, e in enumerate(self.events):
                    if i >= after and e.get("ev") == ev and (pred is None or pred(e)):
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self.eof:
                    raise CoreTimeout(f"no {ev!r} event within {timeout}s; saw: "
                                      f"{[e.get('ev') for e in self.events][-20:]}\n"
                                      f"stderr: {self.stderr_text()[-2000:]}")
                self.cond.wait(min(left, 0.2))

    def wait_new(self, ev, pred=None, timeout=HANG):
        """Like wait, but only for events that arrive after this call, or,
        right after cmd, after that command went out: its answer may be
        quicker than this call."""
        with self.cond:
            start = len(self.events)
            if self._sent_at is not None:
                start = min(start, self._sent_at)
                self._sent_at = None
        return self.wait(ev, pred, timeout, after=start)

    def mark(self):
        with self.cond:
            return len(self.events)

    def since(self, mark, ev=None):
        with self.cond:
            return [e for e in self.events[mark:] if ev is None or e.get("ev") == ev]

    def all(self, ev=None):
        return self.since(0, ev)

    def quiet(self, seconds, ev=None, ignore=("stats",)):
        """Events that arrived during the next `seconds`, minus ignored kinds."""
        m = self.mark()
        time.sleep(seconds)
        return [e for e in self.since(m, ev) if e.get("ev") not in ignore]

    # --- process ------------------------------------------------------------

    def wait_exit(self, timeout=HANG):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise CoreTimeout(f"core did not end within {timeout}s")

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)

    def running(self):
        return self.proc.poll() is None

    def stderr_text(self):
        return paths.text_of(self.stderr_path)

    def stop(self):
        """Ends the process however it stands (quit, then kill)."""
        if not self.proc or self.proc.poll() is not None:
            return
        try:
            self.send({"cmd": "quit"})
            self.proc.wait(3)
        except Exception:
            self.kill()


def run_core(home, args, env=None, timeout=HANG, stdin=b""):
    """Runs the core to its end (flag runs: --restore, --selftest, usage)."""
    cmd = [paths.binary(paths.CORE)] + list(args)
    p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=env if env is not None else home.env(), timeout=timeout)
    return p

"""A rented machine's first boot, played on this one: what cloud-init and the
service manager do with the user data the core sent.

    unshare --mount --propagation private \\
        python3 firstboot.py SCRATCH USER_DATA [ADDRESS=NAME ...]

Run it in the machine's network namespace. In its own mount namespace /etc
and /usr/local/bin become overlays whose changes live on a tmpfs mounted at
SCRATCH, so every file lands at the path the document names and nothing of
this machine changes. Then, in order:

- each ADDRESS=NAME is added to /etc/hosts (the download site's name, which
  must not be looked up anywhere else);
- write_files: each file is written with its permissions (cloud-init's 0644
  when none are given);
- runcmd: each command is run as written, the next one also after a failure
  (cloud-init runs them as one shell script without -e). Two are not this
  process's to run: "sysctl --system" would change this machine's own kernel
  settings and is skipped; systemctl is the service manager below.
- the service manager: "systemctl daemon-reload" reads the units written,
  "systemctl enable --now NAME" runs the unit's ExecStart.

Standard output has one JSON line per step: {"run": [...], "rc": N},
{"skipped": [...]}, and for the service {"started": PID} or {"failed": TEXT},
later {"exited": CODE}; {"booted": true} once every command has run. What the program writes goes to standard error. When
standard input closes the program is ended, and so is this process.
"""
import configparser
import json
import os
import shlex
import subprocess
import sys
import threading

import yaml

_out = threading.Lock()


def say(**what):
    with _out:
        sys.stdout.write(json.dumps(what) + "\n")
        sys.stdout.flush()


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def private_views(scratch):
    mount("-t", "tmpfs", "-o", "mode=0700", "vdboot", scratch)
    for i, lower in enumerate(("/etc", "/usr/local/bin")):
        upper, work = os.path.join(scratch, f"u{i}"), os.path.join(scratch, f"w{i}")
        os.makedirs(upper)
        os.makedirs(work)
        mount("-t", "overlay", "overlay", "-o",
              f"lowerdir={lower},upperdir={upper},workdir={work}", lower)


def write_files(doc):
    for f in doc.get("write_files", []):
        path = f["path"]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fh:
            fh.write(f.get("content", ""))
        os.chmod(path, int(str(f.get("permissions", "0644")), 8))


def unit_path(name):
    if not name.endswith(".service"):
        name += ".service"
    return os.path.join("/etc/systemd/system", name)


class ServiceManager:
    def __init__(self):
        self.proc = None

    def systemctl(self, args):
        if args == ["daemon-reload"]:
            return 0
        if len(args) == 3 and args[:2] == ["enable", "--now"]:
            return self.start(args[2])
        say(failed=f"systemctl {' '.join(args)}: not known here")
        return 1

    def start(self, name):
        unit = configparser.ConfigParser(interpolation=None, strict=False)
        unit.optionxform = str
        try:
            with open(unit_path(name)) as f:
                unit.read_file(f)
            argv = shlex.split(unit["Service"]["ExecStart"])
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=sys.stderr,
                                         stderr=sys.stderr)
        except (OSError, KeyError, configparser.Error) as e:
            say(failed=str(e))
            return 1
        say(started=self.proc.pid)
        threading.Thread(target=lambda: say(exited=self.proc.wait()), daemon=True).start()
        return 0

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def main(argv):
    scratch, user_data, hosts = argv[0], argv[1], argv[2:]
    with open(user_data) as f:
        text = f.read()
    if not text.startswith("#cloud-config\n"):
        say(failed="the user data is no cloud-config document")
        return 1
    doc = yaml.safe_load(text)
    private_views(scratch)
    with open("/etc/hosts", "a") as f:
        for h in hosts:
            address, name = h.split("=", 1)
            f.write(f"{address} {name}\n")
    write_files(doc)
    services = ServiceManager()
    for cmd in doc.get("runcmd", []):
        cmd = [str(a) for a in cmd] if isinstance(cmd, list) else ["sh", "-c", cmd]
        if cmd[:1] == ["sysctl"]:
            say(skipped=cmd)
            continue
        if cmd[:1] == ["systemctl"]:
            rc = services.systemctl(cmd[1:])
        else:
            rc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=sys.stderr,
                                stderr=sys.stderr).returncode
        say(run=cmd, rc=rc)
    say(booted=True)
    sys.stdin.read()
    services.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

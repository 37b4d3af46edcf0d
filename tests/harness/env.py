"""A private home for a test: HOME and the XDG folders in a temporary folder,
the keyfile settings backend, and no proxy variables."""
import os
import subprocess

# The desktop's proxy setting, which the core changes and puts back.
PROXY_SCHEMA = "org.gnome.system.proxy"
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy")


class Home:
    def __init__(self, root):
        self.root = str(root)
        self.home = os.path.join(self.root, "home")
        self.config = os.path.join(self.home, ".config")
        self.data = os.path.join(self.home, ".local", "share")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.home, self.config, self.data, self.runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
            os.chmod(d, 0o700)
        # The core's default data directory for this home.
        self.data_dir = os.path.join(self.config, "Velquin Drasso")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in PROXY_VARS and not k.startswith("VD_")}
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": self.data,
            "XDG_RUNTIME_DIR": self.runtime,
            "GSETTINGS_BACKEND": "keyfile",
            "LC_ALL": "C.UTF-8",
        })
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # The test's own desktop: no Plasma session unless the test says so.
        env.pop("KDE_FULL_SESSION", None)
        env.pop("XDG_CURRENT_DESKTOP", None)
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = str(v)
        return env

    def file(self, name):
        return os.path.join(self.data_dir, name)


def gget(home, key):
    """A key of the desktop's proxy setting in home, as gsettings prints it."""
    return subprocess.run(["gsettings", "get", PROXY_SCHEMA, key], env=home.env(), check=True,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout.strip()


def gset(home, key, value):
    subprocess.run(["gsettings", "set", PROXY_SCHEMA, key, value], env=home.env(), check=True,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)

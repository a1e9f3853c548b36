"""The browser driver's npm packages (tests/e2e/player), installed once for
every test that plays in Chromium. Tests run in parallel: `npm ci` first
removes node_modules, so an install under way must never be seen or run a
second time. An exclusive lock serialises the install, and a stamp holding the
lock file's hash is written only after a complete one."""
import fcntl
import hashlib
import os
import shutil
import subprocess

PLAYER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "player")
_STAMP = os.path.join(PLAYER_DIR, "node_modules", ".lumen-installed")
_LOCK = os.path.join(PLAYER_DIR, ".install.lock")
# playwright-core's own floor
NODE_MAJOR_MIN = 20


def _lock_hash():
    with open(os.path.join(PLAYER_DIR, "package-lock.json"), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def _installed(want):
    try:
        with open(_STAMP) as f:
            return f.read().strip() == want
    except OSError:
        return False


def node_usable():
    if not shutil.which("node"):
        return False
    try:
        r = subprocess.run(["node", "--version"], capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
        return int(r.stdout.decode().strip().lstrip("v").split(".")[0]) >= NODE_MAJOR_MIN
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return False


def ready():
    """True once the packages are complete; installs them when they are not
    (bounded: the install by its timeout, the wait by the holder's)."""
    if not node_usable() or not shutil.which("npm"):
        return False
    want = _lock_hash()
    if _installed(want):
        return True
    with open(_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if _installed(want):
                return True
            r = subprocess.run(["timeout", "240", "npm", "ci", "--no-audit", "--no-fund"], cwd=PLAYER_DIR,
                               stdin=subprocess.DEVNULL, capture_output=True)
            if r.returncode != 0:
                return False
            with open(_STAMP, "w") as f:
                f.write(want + "\n")
            return True
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def chromium_ready():
    """Chromium is installed and the driver's packages are complete."""
    return bool(shutil.which("chromium")) and ready()

"""What the whole-run tests share: the program's environment, the fake server's faults file and
request log, the program on a pseudo-terminal, a stand-in `iw` on a wireless interface, and the
processes a run leaves behind.

Imported by the whole-run, fault, Ctrl+C, monitor-watch and process-edge tests (inside zc-netns-run or
zc-simnet).
"""
import ctypes
import json
import os
import pty
import re
import select
import signal
import ssl
import subprocess
import time
import urllib.request

TEST_DIR = os.environ.get("ZC_TEST_DIR", "")
REPORT_NAME = re.compile(r"^ZelvraCheck-report-(\d{8}-\d{6})\.json$")


def env(**extra):
    e = dict(os.environ)
    e.update({
        "ZELVRACHECK_SERVER": os.environ["ZC_TEST_SERVER"],
        "ZELVRACHECK_SERVER4": os.environ["ZC_TEST_SERVER4"],
        "ZELVRACHECK_SERVER6": os.environ["ZC_TEST_SERVER6"],
        "ZELVRACHECK_DNS_ZONE": os.environ["ZC_TEST_DNS_ZONE"],
        "NO_COLOR": "1",
    })
    e.update(extra)
    return e


def install_wireless_stand_in(iw_script):
    """A wireless interface (wlan0) for the Wi-Fi step to ask about, and `iw_script` in place of
    /usr/sbin/iw.

    Both live only in this run's namespaces: the interface is a veth pair of the computer's network
    namespace, its sysfs folder is a tmpfs of this mount namespace, and the tool comes from an
    overlay of /usr/sbin whose upper layer is in the run's private folder."""
    base = os.path.join(TEST_DIR, "wireless")
    upper, work = os.path.join(base, "upper"), os.path.join(base, "work")
    os.makedirs(upper)
    os.makedirs(work)
    with open(os.path.join(upper, "iw"), "w") as f:
        f.write(iw_script)
    os.chmod(os.path.join(upper, "iw"), 0o755)
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=/usr/sbin,upperdir=%s,workdir=%s" % (upper, work), "/usr/sbin"], check=True)
    subprocess.run(["ip", "link", "add", "wlan0", "index", "901", "type", "veth", "peer", "name", "wlan0p",
                    "index", "902"], check=True)
    device = os.path.realpath("/sys/class/net/wlan0")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", device], check=True)
    os.mkdir(os.path.join(device, "wireless"))
    for name, value in (("type", "1"), ("operstate", "down"), ("mtu", "1500"), ("address", "02:00:00:00:09:01")):
        with open(os.path.join(device, name), "w") as f:
            f.write(value + "\n")


def write_json(path, doc):
    """Writes a file that a peer reads again at every request: whole or not at all."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    os.replace(tmp, path)


def set_faults(doc):
    write_json(os.environ["ZC_FAKE_FAULTS"], doc)


def log_lines():
    """The fake server's request log, its complete lines only: the server may be writing the
    last one at this moment."""
    with open(os.environ["ZC_FAKE_LOG"], encoding="utf-8") as f:
        complete = f.read().split("\n")[:-1]
    return [json.loads(line) for line in complete if line.strip()]


def fetch_json(url):
    ctx = ssl.create_default_context(cafile=os.environ["ZC_TEST_CA"])
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx))
    with opener.open(url, timeout=10) as r:
        return json.loads(r.read().decode("utf-8"))


class Run:
    def __init__(self, proc, out, err):
        self.code = proc.returncode
        self.out = out
        self.err = err


class Terminal:
    """The program on a pseudo-terminal, as a user would run it (its own session, the terminal's
    foreground group, so the interrupt character sends it a real SIGINT)."""

    def __init__(self, program, args, cwd, environment):
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(cwd)
            os.execve(program, [program, *args], environment)
        self.pid, self.fd, self.text = pid, fd, ""

    def _read_ready(self, seconds):
        """Reads what arrives within `seconds`; False when the output has ended."""
        ready, _, _ = select.select([self.fd], [], [], max(0.0, seconds))
        if not ready:
            return True
        try:
            chunk = os.read(self.fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            return False
        self.text += chunk.decode("utf-8", "replace")
        return True

    def read_until(self, needle, seconds=60):
        deadline = time.monotonic() + seconds
        while needle not in self.text:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r in:\n%s" % (needle, self.text))
            if not self._read_ready(left):
                raise AssertionError("output ended without %r:\n%s" % (needle, self.text))
        return self.text

    def pump(self, seconds):
        """Keeps reading the output for `seconds` (or until it ends)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not self._read_ready(deadline - time.monotonic()):
                return

    def alive(self):
        done, _ = os.waitpid(self.pid, os.WNOHANG)
        if done:
            raise AssertionError("the program ended early:\n" + self.text)
        return True

    def send(self, data):
        os.write(self.fd, data.encode("utf-8"))

    def finish(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._read_ready(0.1)
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                # The rest of the output; bounded, since a process left behind might still
                # hold the terminal.
                drain_until = time.monotonic() + 5
                while time.monotonic() < drain_until:
                    ready, _, _ = select.select([self.fd], [], [], 0.2)
                    if not ready or not self._read_ready(0):
                        break
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, signal.SIGKILL)
        raise AssertionError("the program did not end:\n" + self.text)


def children_of(pid):
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid or int(fields[2]) == pid:  # parent or process group
                    out.append(int(p))
            except (OSError, IndexError, ValueError):
                pass
    return out


# ---------------------------------------------------------------- processes of a run

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Every descendant that loses its parent comes to this process instead of the namespace's
    first process, so nothing a run started can slip out of view (not even after setsid)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def process_table():
    """pid -> (state, parent, process group, session, command line) of every process visible."""
    table = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % p, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            table[int(p)] = (fields[0], int(fields[1]), int(fields[2]), int(fields[3]), cmdline)
        except (OSError, IndexError, ValueError):
            pass  # gone meanwhile
    return table


def descends_from(table, pid, ancestor):
    seen = set()
    while pid in table and pid not in seen:
        seen.add(pid)
        pid = table[pid][1]
        if pid == ancestor:
            return True
    return False


def live_descendants(ancestor, table=None):
    """Processes below `ancestor` that are not zombies: pid -> command line."""
    table = process_table() if table is None else table
    return {p: v[4] for p, v in table.items()
            if p != ancestor and v[0] not in "ZX" and descends_from(table, p, ancestor)}


def reap_adopted():
    """Reaps the orphans that came to this (subreaper) process after their parent had ended."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def left_behind(leader, seconds=2.0):
    """What is still alive of a run whose first process `leader` has ended and been reaped: its
    session, its process group and everything below this process. Waits (bounded) for processes
    that are dying; what is still there at the end is returned as pid -> command line."""
    me = os.getpid()
    deadline = time.monotonic() + seconds
    while True:
        reap_adopted()
        table = process_table()
        found = {p: v[4] for p, v in table.items()
                 if p != me and v[0] not in "ZX"
                 and (v[3] == leader or v[2] == leader or descends_from(table, p, me))}
        if not found or time.monotonic() >= deadline:
            return found
        time.sleep(0.05)


def kill_all(pids):
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    time.sleep(0.1)
    reap_adopted()

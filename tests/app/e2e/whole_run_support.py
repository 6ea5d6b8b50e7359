"""What the whole-run tests share: the program's environment, the fake server's faults file and
request log, the program on a pseudo-terminal and the check of what may reach that terminal, a
stand-in `iw` on a wireless interface, and the processes a run leaves behind.

Imported by the whole-run, fault, Ctrl+C, monitor-watch and process-edge tests (inside zc-netns-run or
zc-simnet).
"""
import codecs
import ctypes
import fcntl
import json
import os
import pty
import re
import select
import signal
import ssl
import subprocess
import termios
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


# ---------------------------------------------------------------- the program on a terminal

class Terminal:
    """The program on a pseudo-terminal, as a user runs it: its own session with the terminal as
    its controlling terminal and its group in the foreground (so the interrupt character sends it
    a real SIGINT), standard input and standard error on the terminal.

    Standard output is on the terminal too, unless `stdout_pipe`: without --json it carries the
    console, whose colour and width follow it being a terminal; with --json it carries the report
    for a script, which the caller reads whole from the pipe (`out`), not mixed into the console
    and given CR LF line ends by the terminal.

    Every chunk from the terminal is kept with its arrival time (`chunks`, wall clock, to compare
    with the fake server's log), as are the complete lines (`lines`); `raw` is the terminal's
    bytes, `text` the same decoded leniently for messages and searches."""

    DRAIN_SECONDS = 5.0   # the rest of the output after the end; a process left behind may hold it

    def __init__(self, program, args, cwd, environment, stdout_pipe=False, wrapper=()):
        master, slave = pty.openpty()
        out_r, out_w = os.pipe() if stdout_pipe else (None, None)
        self.started = time.time()
        command = [*wrapper, program, *args]
        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                os.dup2(slave, 0)
                os.dup2(out_w if stdout_pipe else slave, 1)
                os.dup2(slave, 2)
                os.chdir(cwd)  # the descriptors of this process close on exec
                os.execve(command[0], command, environment)
            finally:
                os._exit(127)
        os.close(slave)
        if stdout_pipe:
            os.close(out_w)
        self.pid, self.fd, self.out_fd, self.tty_open = pid, master, out_r, True
        self.raw, self.out, self.text = b"", b"", ""
        self.chunks, self.lines = [], []
        self.status = None
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self._partial = ""

    # -- reading

    def _take(self, chunk, at):
        self.raw += chunk
        self.chunks.append((at, chunk))
        text = self._decoder.decode(chunk)
        self.text += text
        pieces = (self._partial + text).split("\n")
        self._partial = pieces.pop()
        self.lines.extend((at, line.rstrip("\r")) for line in pieces)

    def _open_fds(self):
        return ([self.fd] if self.tty_open else []) + ([self.out_fd] if self.out_fd is not None else [])

    def _read_ready(self, seconds):
        """Reads what arrives within `seconds` (the terminal's output, and standard output where
        it is a pipe); False once the terminal's output has ended."""
        ready, _, _ = select.select(self._open_fds(), [], [], max(0.0, seconds))
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO: every process has let go of the terminal
                chunk = b""
            if fd == self.out_fd:
                if chunk:
                    self.out += chunk
                else:
                    os.close(fd)
                    self.out_fd = None
            elif chunk:
                self._take(chunk, time.time())
            else:
                self.tty_open = False
        return self.tty_open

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

    def line_time(self, pattern, strip=None):
        """When the first complete line matching `pattern` arrived (searched with the matches of
        the regex `strip` removed), or None."""
        regex = re.compile(pattern)
        for at, line in self.lines:
            if regex.search(strip.sub("", line) if strip else line):
                return at
        return None

    # -- the process

    def alive(self):
        done, _ = os.waitpid(self.pid, os.WNOHANG)
        if done:
            raise AssertionError("the program ended early:\n" + self.text)
        return True

    def send(self, data):
        os.write(self.fd, data.encode("utf-8"))

    def finish(self, seconds=60, during=None):
        """Waits for the end (reading all the while) and returns the exit code (negative: the
        signal that ended it). `during(seconds since the start, text)` is called as output
        arrives. Past `seconds` the program is killed and the test fails."""
        if self.status is not None:
            return os.waitstatus_to_exitcode(self.status)
        deadline = time.monotonic() + seconds
        seen = len(self.raw)
        while self.status is None:
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                _, self.status = os.waitpid(self.pid, 0)
                self._close()
                raise AssertionError("the program did not end within %d s:\n%s" % (seconds, self.text))
            self._read_ready(0.1)
            if during and len(self.raw) != seen:
                seen = len(self.raw)
                during(time.time() - self.started, self.text)
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.status = status
        # The rest of the output; bounded, since a process left behind might still hold the
        # terminal or the pipe.
        drain_until = time.monotonic() + self.DRAIN_SECONDS
        while self._open_fds() and time.monotonic() < drain_until:
            ready, _, _ = select.select(self._open_fds(), [], [], 0.2)
            if not ready:
                break
            self._read_ready(0)
        self._close()
        return os.waitstatus_to_exitcode(self.status)

    def _close(self):
        rest = self._decoder.decode(b"", final=True)
        self.text += rest
        tail = self._partial + rest
        if tail:
            self.lines.append((time.time(), tail.rstrip("\r")))
            self._partial = ""
        os.close(self.fd)
        if self.out_fd is not None:
            os.close(self.out_fd)
        self.out_fd, self.tty_open = None, False


# ---------------------------------------------------------------- what may reach the terminal

# The presenter's own styling (bold, dim, red, green, yellow, cyan, reset): the only escape
# sequences it writes, and only with colour on.
OWN_SGR = re.compile("\x1b\\[(?:0|1|2|31|32|33|36)m")
# Characters that reorder the text around them or break a line without a line feed.
REORDERING = set("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069\u2028\u2029")


def foreign_controls(text, colour=False):
    """What reached the terminal that the presenter did not write itself, as sorted reprs:
    C0 controls other than the line feed (the terminal's CR LF counts as one; a tab, a bare CR,
    an escape sequence other than the presenter's own colours, none at all without colour), DEL,
    C1 controls and the characters that reorder text or separate lines. Empty when clean."""
    if colour:
        text = OWN_SGR.sub("", text)
    text = text.replace("\r\n", "\n")
    return sorted({repr(c) for c in text
                   if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f or c in REORDERING})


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

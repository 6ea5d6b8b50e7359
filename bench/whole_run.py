#!/usr/bin/env python3
"""Whole default runs of the program on the computer of the simulated home network.

usage (inside tests/e2e/zc-simnet, as bench/whole_run.sh runs it):
    whole_run.py ZELVRACHECK RUNS

Each round is one whole default run (every check, the speed test, the analysis and the upload,
answered with --yes) and one --no-speed run. For each run it prints the wall time, the CPU time
(user + system) and the peak resident memory of the program and of its child processes apart,
the step timeline, and the figures against their targets:

- wall time within 10 % of the longest chain of waits that the steps' own protocols need: the
  critical path through the steps in the runner's order, counting only the waits that each
  step's protocol prescribes (the router search's listening window, the ping rounds, the speed
  test's pauses and load phases); whatever lies above it is exchange time, start-up, idle gaps
  between steps and the closing work;
- CPU time under 1 s outside the speed test's transfer: the --no-speed run's CPU (every check
  but the speed test, with the analysis and the upload), and the whole run's CPU minus what the
  program used while the speed step ran;
- peak RSS under 30 MB (the program itself).

The step lines appear when a step ends, so ends are seen; starts follow from the runner's order
(a phase starts when the step it waits for has ended) and are marked as derived. What the runner
does unseen between the phases (resolving the family servers, the gateway lookup, the trust
store) is bounded from above: no step takes less than its protocol's waits.
"""
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app", "e2e"))
from test_whole_run import env  # noqa: E402  (the environment that points the program at the fake server)

TICK = os.sysconf("SC_CLK_TCK")
POLL_S = 0.02

WALL_MARGIN = 0.10
CPU_TARGET_S = 1.0
RSS_TARGET_MB = 30.0

# The runner's phases. Phase 3 starts once "Ping" (and the gateway lookup after it) is done;
# "Packet size (ICMP)" follows "Traceroute" in the background task; the speed test runs alone
# after everything before it has been collected.
PHASE1 = ["Network adapters", "Wi-Fi", "Proxy settings", "Hosts file", "Zelvra test server"]
PHASE2 = ["Router (UPnP)", "Phone calls (SIP)", "DNS", "Ping"]
PHASE3 = ["Packet size (TCP)", "Websites", "Traceroute"]
AFTER_TRACE = "Packet size (ICMP)"
SPEED = "Speed & bufferbloat"
ALL_STEPS = PHASE1 + PHASE2 + PHASE3 + [AFTER_TRACE, SPEED]

# The waits each step's protocol prescribes (seconds).
UPNP_LISTEN_S = 3.0                 # listening for search replies
PING_ROUNDS, PING_ROUND_S = 10, 0.2  # rounds at least 200 ms apart, no wait after the last
SPEED_IDLE_S = 10 * 0.5              # ten idle pings, each followed by 500 ms
SPEED_REST_S = 2.0                   # between the download and the upload phase
SPEED_PHASE_S = 8.0                  # phase limit
SPEED_BUDGET_BITS = 134217728 * 8    # both workers together, per phase

STEP_LINE = re.compile(r"^  ([\u2713!\u2717-]) (.+?)\s{2,}(.*)$")


def proc_stat(pid):
    """utime + stime and cutime + cstime of a process, in seconds, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    # fields[0] is the state (field 3 of proc(5)); utime is field 14.
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK, int(fields[1])


def vm_hwm_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def descendants(pid):
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = proc_stat(int(name))
            if s:
                parents[int(name)] = s[2]
    out, frontier = set(), {pid}
    while frontier:
        frontier = {p for p, pp in parents.items() if pp in frontier and p not in out}
        out |= frontier
    return out


class Measured:
    def __init__(self):
        self.lines = []          # (seconds since launch, text, program CPU then)
        self.wall = 0.0
        self.cpu_total = 0.0     # program and every child it reaped (wait4)
        self.cpu_children = 0.0
        # Peaks from VmHWM, polled: wait4's maximum would include the forked bench process
        # before it became the program.
        self.rss_self_kb = 0
        self.rss_children_kb = 0
        self.children = set()
        self.code = None


def measure(program, args, cwd, tmp):
    m = Measured()
    t0 = time.monotonic()
    p = subprocess.Popen([program, *args], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, env=env(TMPDIR=tmp))
    last = {"self": 0.0, "children": 0.0}

    def read():
        for raw in p.stdout:
            now = time.monotonic() - t0
            s = proc_stat(p.pid)
            cpu = s[0] + s[1] if s else last["self"] + last["children"]
            m.lines.append((now, raw.decode("utf-8", "replace").rstrip("\n"), cpu))

    reader = threading.Thread(target=read)
    reader.start()
    while True:
        done, status, usage = os.wait4(p.pid, os.WNOHANG)
        if done:
            break
        s = proc_stat(p.pid)
        if s:
            last["self"], last["children"] = s[0], s[1]
        hwm = vm_hwm_kb(p.pid)
        if hwm:
            m.rss_self_kb = max(m.rss_self_kb, hwm)
        for child in descendants(p.pid):
            m.children.add(child)
            hwm = vm_hwm_kb(child)
            if hwm:
                m.rss_children_kb = max(m.rss_children_kb, hwm)
        time.sleep(POLL_S)
    m.wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    reader.join()
    p.stdout.close()
    m.code = p.returncode
    m.cpu_total = usage.ru_utime + usage.ru_stime
    m.cpu_children = last["children"]
    return m


class Timeline:
    """Step ends as seen, starts as the runner's order gives them, and the figures from them."""

    def __init__(self, m, report):
        self.m = m
        self.ends, self.cpu_at = {}, {}
        self.marks = {}
        for t, text, cpu in m.lines:
            hit = STEP_LINE.match(text)
            if hit and hit.group(2) in ALL_STEPS and hit.group(2) not in self.ends:
                self.ends[hit.group(2)] = t
                self.cpu_at[hit.group(2)] = cpu
            for key, needle in (("announce", "Running the "), ("ask", "Asking Zelvra's server"),
                                ("summary", "Summary")):
                if key not in self.marks and text.strip().startswith(needle):
                    self.marks[key] = (t, cpu)
        self.report = report
        self.starts = {}
        t_announce = self.marks.get("announce", (0.0, 0.0))[0]
        for s in PHASE1:
            self.starts[s] = t_announce
        p1_end = max([self.ends[s] for s in PHASE1 if s in self.ends] or [t_announce])
        for s in PHASE2:
            self.starts[s] = p1_end
        p3_start = self.ends.get("Ping", p1_end)
        for s in PHASE3:
            self.starts[s] = p3_start
        self.starts[AFTER_TRACE] = self.ends.get("Traceroute", p3_start)
        before_speed = [s for s in PHASE2 + PHASE3 + [AFTER_TRACE] if s in self.ends]
        self.p3_end = max([self.ends[s] for s in before_speed] or [p3_start])
        self.last_before_speed = max(before_speed, key=lambda s: self.ends[s]) if before_speed else None
        self.starts[SPEED] = self.p3_end

    def floor(self, step):
        """The waits the step's protocol prescribes, in seconds."""
        client = (self.report or {}).get("client", {})
        if step == "Router (UPnP)":
            return UPNP_LISTEN_S
        if step == "Ping":
            return (PING_ROUNDS - 1) * PING_ROUND_S
        if step == SPEED:
            bb = client.get("bufferbloat") or {}

            def phase(mbps):
                if not mbps:
                    return SPEED_PHASE_S
                return min(SPEED_PHASE_S, SPEED_BUDGET_BITS / (mbps * 1e6))

            return SPEED_IDLE_S + phase(bb.get("download_mbps")) + SPEED_REST_S + phase(bb.get("upload_mbps"))
        return 0.0

    def chain(self):
        """The critical path of protocol waits through the runner's order."""
        f = {s: self.floor(s) if s in self.ends else 0.0 for s in ALL_STEPS}
        phase1 = max(f[s] for s in PHASE1)
        trace_then_icmp = f["Traceroute"] + f[AFTER_TRACE]
        after_ping = f["Ping"] + max(f["Packet size (TCP)"], f["Websites"], trace_then_icmp)
        phase23 = max(after_ping, f["Router (UPnP)"], f["Phone calls (SIP)"], f["DNS"])
        return phase1 + phase23 + f[SPEED]

    def speed_cpu(self):
        if SPEED not in self.ends or not self.last_before_speed:
            return None
        return self.cpu_at[SPEED] - self.cpu_at[self.last_before_speed]

    def print(self):
        print("  step timeline (seconds since launch; start derived from the runner's order)")
        print("    %7s  %7s  %7s  %7s  %s" % ("start", "end", "took", "waits", "step"))
        for s in sorted(self.ends, key=lambda s: (self.ends[s], ALL_STEPS.index(s))):
            start, end = self.starts[s], self.ends[s]
            print("    %7.3f  %7.3f  %7.3f  %7.3f  %s" % (start, end, end - start, self.floor(s), s))
        m = self.m
        ask = self.marks.get("ask", (None,))[0]
        summary = self.marks.get("summary", (None,))[0]
        last_line = m.lines[-1][0] if m.lines else 0.0
        print("  outside the steps")
        print("    %7.3f  launch until the checks are announced" % self.marks.get("announce", (0.0,))[0])
        end_of_steps = self.ends.get(SPEED, self.p3_end)
        if ask is not None:
            print("    %7.3f  end of the steps until the analysis is asked for (closing requests)" % (ask - end_of_steps))
            if summary is not None:
                print("    %7.3f  the analysis" % (summary - ask))
        if summary is not None:
            print("    %7.3f  summary, saving and the upload" % (last_line - summary))
        print("    %7.3f  last line until the program has exited" % (m.wall - last_line))
        # A hidden gap before a group delays every step of it, and no step takes less than its
        # protocol's waits: the smallest excess in the group bounds the gap.
        print("  idle between the steps, at most")
        for label, group in (("before the network checks (the family servers' addresses)", PHASE2),
                             ("before the path checks (gateway lookup, trust store)", PHASE3),
                             ("before the speed test", [SPEED])):
            excess = [self.ends[s] - self.starts[s] - self.floor(s) for s in group if s in self.ends]
            if excess:
                print("    %7.3f  %s" % (max(0.0, min(excess)), label))


def figures(whole, whole_timeline, lean):
    """The three targets; returns whether all were met."""
    chain = whole_timeline.chain()
    over = whole.wall / chain - 1 if chain > 0 else float("inf")
    ok_wall = over <= WALL_MARGIN
    print("  wall %.3f s against the chain of protocol waits %.3f s: %+.1f %% (target within %d %%): %s"
          % (whole.wall, chain, over * 100, WALL_MARGIN * 100, "met" if ok_wall else "MISSED"))
    lean_cpu = lean.cpu_total
    speed_cpu = whole_timeline.speed_cpu()
    ok_cpu = lean_cpu < CPU_TARGET_S
    print("  CPU outside the transfer: --no-speed run %.3f s (target under %.1f s): %s"
          % (lean_cpu, CPU_TARGET_S, "met" if ok_cpu else "MISSED"))
    if speed_cpu is not None:
        rest = whole.cpu_total - speed_cpu
        print("    whole run %.3f s minus %.3f s while the speed step ran = %.3f s (target under %.1f s): %s"
              % (whole.cpu_total, speed_cpu, rest, CPU_TARGET_S, "met" if rest < CPU_TARGET_S else "MISSED"))
        ok_cpu = ok_cpu and rest < CPU_TARGET_S
    rss = max(whole.rss_self_kb, lean.rss_self_kb) / 1024
    ok_rss = rss < RSS_TARGET_MB
    print("  peak RSS of the program %.1f MB (target under %.0f MB): %s"
          % (rss, RSS_TARGET_MB, "met" if ok_rss else "MISSED"))
    return ok_wall and ok_cpu and ok_rss, (over, max(lean_cpu, whole.cpu_total - (speed_cpu or 0)), rss)


def describe(label, m):
    own = m.cpu_total - m.cpu_children
    print("%s: exit %s  wall %.3f s  CPU %.3f s (program %.3f s, children %.3f s)"
          % (label, m.code, m.wall, m.cpu_total, own, m.cpu_children))
    children = "%.1f MB (%d seen)" % (m.rss_children_kb / 1024, len(m.children)) if m.children else "none seen"
    print("  peak RSS: program %.1f MB, children %s" % (m.rss_self_kb / 1024, children))


def load_report(path):
    import json
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    source, runs = sys.argv[1], int(sys.argv[2])
    base = os.path.join(os.environ.get("ZC_SIMNET_DIR") or os.environ["ZC_TEST_DIR"], "whole-run-bench")
    bin_dir, cwd, tmp = (os.path.join(base, d) for d in ("bin", "cwd", "tmp"))
    for d in (bin_dir, cwd, tmp):
        os.makedirs(d, exist_ok=True)
    # The copy keeps any default report file (saved beside the program) in the run's folder.
    program = os.path.join(bin_dir, "zelvracheck")
    shutil.copy2(source, program)
    # Warm-up: the program and its libraries in the page cache.
    measure(program, ["--quick", "--yes", "--no-upload"], cwd, tmp)

    results, all_met = [], True
    for i in range(1, runs + 1):
        out = os.path.join(cwd, "report-%d.json" % i)
        whole = measure(program, ["--yes", "--out", out], cwd, tmp)
        describe("run %d (whole default run)" % i, whole)
        timeline = Timeline(whole, load_report(out))
        timeline.print()
        lean = measure(program, ["--yes", "--no-speed", "--out", os.path.join(cwd, "lean-%d.json" % i)], cwd, tmp)
        describe("run %d (--no-speed)" % i, lean)
        met, fig = figures(whole, timeline, lean)
        all_met = all_met and met and whole.code in (0, 1) and lean.code in (0, 1)
        results.append(fig)
        print()
    if results:
        worst = [max(r[k] for r in results) for k in range(3)]
        print("over %d runs, worst: wall %+.1f %% of the chain, CPU outside the transfer %.3f s, peak RSS %.1f MB: %s"
              % (len(results), worst[0] * 100, worst[1], worst[2], "all targets met" if all_met else "TARGET MISSED"))
    return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
